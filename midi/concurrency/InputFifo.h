#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

/// One received short message as it waits in the input queue, or the place of a system
/// exclusive whose bytes wait in the port's ExclusiveBuffer.
struct QueuedMessage {
    std::array<std::uint8_t, 3> bytes{};  ///< status, data 1, data 2; unused bytes are 0
    std::uint8_t size = 0;
    bool routed = false;  ///< the device passed it on to the output itself
    /// Not 0: a system exclusive of this many bytes (F0 and F7 counted); bytes holds F0 0 0.
    std::uint32_t exclusiveSize = 0;

    static QueuedMessage from(std::span<const std::uint8_t> wire, bool routed) noexcept {
        QueuedMessage message;
        message.size = static_cast<std::uint8_t>(wire.size() < 3 ? wire.size() : 3);
        for (std::size_t i = 0; i < message.size; ++i) {
            message.bytes[i] = wire[i];
        }
        message.routed = routed;
        return message;
    }
};

/// Bounded single-producer, single-consumer queue of short messages. The producer never blocks
/// and never allocates.
class InputFifo {
public:
    explicit InputFifo(std::size_t capacityPowerOfTwo);

    /// Producer side. Returns false, storing nothing, when the queue is full.
    bool push(const QueuedMessage& message) noexcept;
    /// Producer side: whether a push would succeed now (only the consumer makes more room).
    bool hasRoom() const noexcept;

    /// Consumer side.
    std::size_t size() const noexcept;
    const QueuedMessage& front() const noexcept;  ///< only when size() > 0
    void pop() noexcept;                          ///< only when size() > 0
    std::size_t capacity() const noexcept { return m_mask + 1; }

private:
    const std::size_t m_mask;
    std::unique_ptr<QueuedMessage[]> m_slots;
    alignas(64) std::atomic<std::size_t> m_head{0};  // next to read, written by the consumer
    alignas(64) std::atomic<std::size_t> m_tail{0};  // next to write, written by the producer
};

/// Bounded single-producer, single-consumer store of the bytes of system exclusive messages, in
/// the order they arrived; the input queue holds the place of each. The producer never blocks
/// and never allocates.
class ExclusiveBuffer {
public:
    explicit ExclusiveBuffer(std::size_t capacityPowerOfTwo);

    /// Producer side. Stores the bytes whole, or returns false and stores nothing.
    bool push(std::span<const std::uint8_t> bytes) noexcept;

    /// Consumer side: the oldest size bytes (those of the oldest message), then their removal.
    void copyFront(std::span<std::uint8_t> to) const noexcept;
    void pop(std::size_t size) noexcept;
    std::size_t capacity() const noexcept { return m_mask + 1; }

private:
    const std::size_t m_mask;
    std::unique_ptr<std::uint8_t[]> m_bytes;
    alignas(64) std::atomic<std::size_t> m_head{0};  // next to read, written by the consumer
    alignas(64) std::atomic<std::size_t> m_tail{0};  // next to write, written by the producer
};
