#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

/// Bounded single-producer, single-consumer queue of short messages packed into 32 bits
/// (status, data 1, data 2, length). The producer never blocks and never allocates.
class InputFifo {
public:
    explicit InputFifo(std::size_t capacityPowerOfTwo);

    /// Producer side. Returns false, storing nothing, when the queue is full.
    bool push(std::uint32_t message) noexcept;

    /// Consumer side.
    std::size_t size() const noexcept;
    std::uint32_t front() const noexcept;  ///< only when size() > 0
    void pop() noexcept;                   ///< only when size() > 0
    std::size_t capacity() const noexcept { return m_mask + 1; }

    static std::uint32_t pack(const std::uint8_t* bytes, std::size_t size) noexcept;

private:
    const std::size_t m_mask;
    std::unique_ptr<std::uint32_t[]> m_slots;
    alignas(64) std::atomic<std::size_t> m_head{0};  // next to read, written by the consumer
    alignas(64) std::atomic<std::size_t> m_tail{0};  // next to write, written by the producer
};
