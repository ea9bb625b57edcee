/*
 * Moves data from one producer thread to one consumer thread through two lock-free rings:
 * InputFifo holds short messages in slots, ExclusiveBuffer holds runs of bytes. Head and tail are
 * counters that only grow and are masked only when indexing, so tail minus head is the fill level
 * even after the unsigned counters wrap. Each side stores only its own counter, with release,
 * which hands over the data or the room that the other side's acquire load sees.
 */
#include "concurrency/InputFifo.h"

#include <algorithm>

InputFifo::InputFifo(std::size_t capacityPowerOfTwo)
    : m_mask(capacityPowerOfTwo - 1),
      m_slots(std::make_unique<QueuedMessage[]>(capacityPowerOfTwo)) {}

bool InputFifo::push(const QueuedMessage& message) noexcept {
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    // With 8 slots, tail 11 and head 3 differ by 8, above the mask 7, so the ring is full.
    if (tail - m_head.load(std::memory_order_acquire) > m_mask) {
        return false;
    }
    m_slots[tail & m_mask] = message;
    m_tail.store(tail + 1, std::memory_order_release);
    return true;
}

bool InputFifo::hasRoom() const noexcept {
    return m_tail.load(std::memory_order_relaxed) - m_head.load(std::memory_order_acquire) <=
           m_mask;
}

std::size_t InputFifo::size() const noexcept {
    return m_tail.load(std::memory_order_acquire) - m_head.load(std::memory_order_relaxed);
}

const QueuedMessage& InputFifo::front() const noexcept {
    return m_slots[m_head.load(std::memory_order_relaxed) & m_mask];
}

void InputFifo::pop() noexcept {
    // The release gives the slot back to the producer, so a reference from front() must not be
    // used after this.
    m_head.store(m_head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

ExclusiveBuffer::ExclusiveBuffer(std::size_t capacityPowerOfTwo)
    : m_mask(capacityPowerOfTwo - 1),
      m_bytes(std::make_unique<std::uint8_t[]>(capacityPowerOfTwo)) {}

bool ExclusiveBuffer::push(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    const std::size_t used = tail - m_head.load(std::memory_order_acquire);
    if (bytes.size() > capacity() - used) {
        return false;
    }
    const std::size_t start = tail & m_mask;
    // The copy splits at the end: with capacity 16 and start 12, ten bytes go to 12..15 and then
    // 0..5.
    const std::size_t first = std::min(bytes.size(), capacity() - start);
    std::copy_n(bytes.begin(), first, m_bytes.get() + start);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), m_bytes.get());
    m_tail.store(tail + bytes.size(), std::memory_order_release);
    return true;
}

void ExclusiveBuffer::copyFront(std::span<std::uint8_t> to) const noexcept {
    // The producer stored these bytes before the queue entry that names them, whose reading
    // acquired them.
    const std::size_t start = m_head.load(std::memory_order_relaxed) & m_mask;
    const std::size_t first = std::min(to.size(), capacity() - start);
    std::copy_n(m_bytes.get() + start, first, to.begin());
    std::copy_n(m_bytes.get(), to.size() - first, to.begin() + static_cast<std::ptrdiff_t>(first));
}

void ExclusiveBuffer::pop(std::size_t size) noexcept {
    m_head.store(m_head.load(std::memory_order_relaxed) + size, std::memory_order_release);
}
