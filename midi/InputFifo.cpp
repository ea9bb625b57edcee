#include "InputFifo.h"

InputFifo::InputFifo(std::size_t capacityPowerOfTwo)
    : m_mask(capacityPowerOfTwo - 1), m_slots(new std::uint32_t[capacityPowerOfTwo]) {}

bool InputFifo::push(std::uint32_t message) noexcept {
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    if (tail - m_head.load(std::memory_order_acquire) > m_mask) {
        return false;
    }
    m_slots[tail & m_mask] = message;
    m_tail.store(tail + 1, std::memory_order_release);
    return true;
}

std::size_t InputFifo::size() const noexcept {
    return m_tail.load(std::memory_order_acquire) - m_head.load(std::memory_order_relaxed);
}

std::uint32_t InputFifo::front() const noexcept {
    return m_slots[m_head.load(std::memory_order_relaxed) & m_mask];
}

void InputFifo::pop() noexcept {
    m_head.store(m_head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::uint32_t InputFifo::pack(const std::uint8_t* bytes, std::size_t size) noexcept {
    const std::uint32_t status = size > 0 ? bytes[0] : 0;
    const std::uint32_t data1 = size > 1 ? bytes[1] : 0;
    const std::uint32_t data2 = size > 2 ? bytes[2] : 0;
    return status | (data1 << 8) | (data2 << 16) | (static_cast<std::uint32_t>(size) << 24);
}
