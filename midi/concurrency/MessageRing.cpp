/*
 * Passes messages from one producer to one consumer through two rings that advance together:
 * records in m_slots and the bytes of system exclusives in m_bytes. A push checks for room, fills
 * in the data and then publishes it by storing m_written with release; the consumer looks at
 * size(), reads the front, and pop() gives the room back. The counters only grow and are masked
 * when indexing. The byte ring has no published write counter, since the record's exclusiveSize
 * tells the consumer how much is there.
 */
#include "concurrency/MessageRing.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>

std::unique_ptr<MessageRing> MessageRing::create(std::size_t records, std::size_t exclusiveBytes) {
    // Rounded up so that the masks work: 5 records become 8, and 0 or 1 become 2.
    records = std::bit_ceil(std::max<std::size_t>(records, 2));
    exclusiveBytes = std::bit_ceil(std::max<std::size_t>(exclusiveBytes, 1));
    std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[records]);
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[exclusiveBytes]());
    if (!slots || !bytes) {
        return nullptr;
    }
    return std::unique_ptr<MessageRing>(new (std::nothrow) MessageRing(
        std::move(slots), records, std::move(bytes), exclusiveBytes));
}

MessageRing::MessageRing(std::unique_ptr<Slot[]> slots, std::size_t records,
                         std::unique_ptr<std::uint8_t[]> bytes, std::size_t exclusiveBytes)
    : m_recordMask(records - 1),
      m_byteMask(exclusiveBytes - 1),
      m_slots(std::move(slots)),
      m_bytes(std::move(bytes)) {
    // A real-time reader must not wait for a page to come back from swap: locked in memory
    // where the system allows it (both are touched already, being filled in).
    ::mlock(m_slots.get(), records * sizeof(Slot));
    ::mlock(m_bytes.get(), exclusiveBytes);
}

MessageRing::~MessageRing() = default;

bool MessageRing::refuse() noexcept {
    // Only the producer writes it: no read-modify-write needed.
    m_refused.store(m_refused.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return false;
}

bool MessageRing::push(const QueuedMessage& message) noexcept {
    const std::size_t written = m_written.load(std::memory_order_relaxed);
    if (written - m_read.load(std::memory_order_acquire) > m_recordMask) {
        return refuse();
    }
    m_slots[written & m_recordMask] = {message, 0};
    m_written.store(written + 1, std::memory_order_release);
    return true;
}

bool MessageRing::pushExclusive(QueuedMessage record,
                                std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t written = m_written.load(std::memory_order_relaxed);
    const std::size_t bytesUsed = m_bytesWritten - m_bytesRead.load(std::memory_order_acquire);
    // An empty exclusive is refused because a size of 0 marks a short message. Both kinds of room
    // are checked before anything is written, so a refusal leaves the two rings in step.
    if (bytes.empty() || written - m_read.load(std::memory_order_acquire) > m_recordMask ||
        bytes.size() > exclusiveCapacity() - bytesUsed) {
        return refuse();
    }
    const std::size_t start = m_bytesWritten & m_byteMask;
    // With 16 bytes of capacity and start 14, a message of 5 puts 2 bytes at the end and 3 at the
    // beginning.
    const std::size_t first = std::min(bytes.size(), exclusiveCapacity() - start);
    std::copy_n(bytes.begin(), first, m_bytes.get() + start);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), m_bytes.get());
    m_bytesWritten += bytes.size();
    // The record is published after its bytes: whoever reads it finds them all there.
    m_slots[written & m_recordMask] = {record, static_cast<std::uint32_t>(bytes.size())};
    m_written.store(written + 1, std::memory_order_release);
    return true;
}

bool MessageRing::hasRoom() const noexcept {
    return m_written.load(std::memory_order_relaxed) - m_read.load(std::memory_order_acquire) <=
           m_recordMask;
}

std::size_t MessageRing::size() const noexcept {
    return m_written.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire);
}

const QueuedMessage& MessageRing::front() const noexcept {
    return m_slots[m_read.load(std::memory_order_relaxed) & m_recordMask].message;
}

std::size_t MessageRing::frontExclusiveSize() const noexcept {
    return m_slots[m_read.load(std::memory_order_relaxed) & m_recordMask].exclusiveSize;
}

void MessageRing::copyFrontExclusive(std::span<std::uint8_t> to) const noexcept {
    // m_bytesRead moves only when an exclusive is popped, so it marks the first byte of the oldest
    // one still waiting, even with short messages ahead of it.
    const std::size_t start = m_bytesRead.load(std::memory_order_relaxed) & m_byteMask;
    const std::size_t first = std::min(to.size(), exclusiveCapacity() - start);
    std::copy_n(m_bytes.get() + start, first, to.begin());
    std::copy_n(m_bytes.get(), to.size() - first, to.begin() + static_cast<std::ptrdiff_t>(first));
}

void MessageRing::pop() noexcept {
    const std::size_t read = m_read.load(std::memory_order_relaxed);
    // The size must be read, and the bytes given back, before m_read moves on: after that the
    // producer may overwrite this slot.
    if (const std::uint32_t size = m_slots[read & m_recordMask].exclusiveSize) {
        m_bytesRead.store(m_bytesRead.load(std::memory_order_relaxed) + size,
                          std::memory_order_release);
    }
    m_read.store(read + 1, std::memory_order_release);
}
