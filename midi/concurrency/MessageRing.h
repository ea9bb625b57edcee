#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

/// One message as it waits in a ring: a short message, or the place of a system exclusive whose
/// bytes wait beside it.
struct QueuedMessage {
    std::array<std::uint8_t, 3> bytes{};  ///< status, data 1, data 2; unused bytes are 0
    std::uint8_t size = 0;
    bool routed = false;  ///< the device passed it on to the output itself (the input's queue)

    static QueuedMessage from(std::span<const std::uint8_t> wire, bool routed = false) noexcept {
        QueuedMessage message;
        message.size = static_cast<std::uint8_t>(wire.size() < 3 ? wire.size() : 3);
        for (std::size_t i = 0; i < message.size; ++i) {
            message.bytes[i] = wire[i];
        }
        message.routed = routed;
        return message;
    }
    std::span<const std::uint8_t> wire() const noexcept { return {bytes.data(), size}; }
};

/// Bounded single-producer, single-consumer ring of messages between two threads: every queue
/// of the program (an input's queue to the window, the window's sends to a device thread) is
/// one. A short message is one record; a system exclusive is a record too, whose bytes wait in
/// a byte ring of their own beside the records, written before the record that names them. The
/// producer never blocks, never allocates and never waits; a full ring takes nothing, counts it
/// (refused) and says so. All memory is taken as the ring is made.
class MessageRing {
public:
    /// A ring with room for records messages and exclusiveBytes bytes of system exclusive
    /// messages (each a power of two, at least 2 records); nullptr when the memory cannot be had.
    static std::unique_ptr<MessageRing> create(std::size_t records, std::size_t exclusiveBytes);
    ~MessageRing();
    MessageRing(const MessageRing&) = delete;
    MessageRing& operator=(const MessageRing&) = delete;

    /// Producer side. Stores one short message, or returns false, storing nothing and counting
    /// it, when the ring is full.
    bool push(const QueuedMessage& message) noexcept;
    /// Producer side. Stores one whole system exclusive (record holds its place: its bytes read
    /// F0 0 0), or returns false as push() does when there is no room for its record or bytes.
    bool pushExclusive(QueuedMessage record, std::span<const std::uint8_t> bytes) noexcept;
    /// Producer side: whether a short message would be taken now (only the consumer makes room).
    bool hasRoom() const noexcept;
    /// Producer side: messages the ring had no room for, since it was made.
    std::uint64_t refused() const noexcept { return m_refused.load(std::memory_order_relaxed); }

    /// Either side: the messages waiting (the producer learns whether the consumer has taken
    /// everything).
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    /// Consumer side, only when size() > 0: the oldest message, and for a system exclusive the
    /// number of its bytes (0 for a short message) and a copy of them into to (of that size).
    const QueuedMessage& front() const noexcept;
    std::size_t frontExclusiveSize() const noexcept;
    void copyFrontExclusive(std::span<std::uint8_t> to) const noexcept;
    void pop() noexcept;

    std::size_t capacity() const noexcept { return m_recordMask + 1; }
    std::size_t exclusiveCapacity() const noexcept { return m_byteMask + 1; }

private:
    struct Slot {
        QueuedMessage message;
        std::uint32_t exclusiveSize = 0;
    };
    MessageRing(std::unique_ptr<Slot[]> slots, std::size_t records,
                std::unique_ptr<std::uint8_t[]> bytes, std::size_t exclusiveBytes);
    bool refuse() noexcept;

    const std::size_t m_recordMask;
    const std::size_t m_byteMask;
    const std::unique_ptr<Slot[]> m_slots;
    const std::unique_ptr<std::uint8_t[]> m_bytes;
    // Written by the consumer.
    alignas(64) std::atomic<std::size_t> m_read{0};
    std::atomic<std::size_t> m_bytesRead{0};
    // Written by the producer; the bytes' count only the producer reads.
    alignas(64) std::atomic<std::size_t> m_written{0};
    std::size_t m_bytesWritten = 0;
    std::atomic<std::uint64_t> m_refused{0};
};
