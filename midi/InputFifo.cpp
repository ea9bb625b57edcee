/*
 * Ring buffer whose counters run on and are masked to a slot, so the capacity must be a power of
 * two: 8 gives mask 7.
 */
#include "InputFifo.h"

InputFifo::InputFifo(std::size_t capacityPowerOfTwo)
    : m_mask(capacityPowerOfTwo - 1),
      m_slots(std::make_unique<QueuedMessage[]>(capacityPowerOfTwo)) {}

bool InputFifo::push(const QueuedMessage& message) noexcept {
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    if (tail - m_head.load(std::memory_order_acquire) > m_mask) {
        return false;
    }
    m_slots[tail & m_mask] = message;
    // Stored after the slot is written, so a consumer that sees it through size() reads a whole
    // message.
    m_tail.store(tail + 1, std::memory_order_release);
    return true;
}

std::size_t InputFifo::size() const noexcept {
    return m_tail.load(std::memory_order_acquire) - m_head.load(std::memory_order_relaxed);
}

const QueuedMessage& InputFifo::front() const noexcept {
    return m_slots[m_head.load(std::memory_order_relaxed) & m_mask];
}

void InputFifo::pop() noexcept {
    // Lets push() overwrite the slot, so a reference from front() ends here.
    m_head.store(m_head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
