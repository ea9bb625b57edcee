#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

/// One received short message as it waits in the input queue.
struct QueuedMessage {
    std::array<std::uint8_t, 3> bytes{};  ///< status, data 1, data 2; unused bytes are 0
    std::uint8_t size = 0;
    bool routed = false;  ///< the device passed it on to the output itself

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
