#pragma once

#include "backends/MidiBackend.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/// Messages on their way from the window thread to the MIDI thread: one writer, one reader, no
/// lock. A short message is one record; a system exclusive is a record that says so, its bytes
/// (after their length) in a second ring written before the record, so that both keep the
/// order of arrival. A full ring takes nothing more and says so.
class AlsaSendRing {
public:
    /// Room for this many of the largest system exclusives at once.
    static constexpr std::size_t ExclusiveCapacity = 4 * (DefaultMaxExclusiveSize + 4);

    bool push(std::span<const std::uint8_t> bytes) noexcept;
    /// One whole system exclusive of at most DefaultMaxExclusiveSize bytes.
    bool pushExclusive(std::span<const std::uint8_t> bytes) noexcept;
    /// The oldest message into record (size, then up to three bytes); false when empty. A
    /// record of size 0 is a system exclusive: its bytes are put into exclusive, which has room
    /// reserved for the largest (nothing is allocated).
    bool pop(std::array<std::uint8_t, 4>& record, std::vector<std::uint8_t>& exclusive) noexcept;
    /// Whether the reader has taken everything written so far. The writer's thread.
    bool empty() const noexcept {
        return m_read.load(std::memory_order_acquire) == m_written.load(std::memory_order_relaxed);
    }

private:
    static constexpr std::size_t Capacity = 1u << 14;  // far more than a hand or a handler sends
    std::array<std::array<std::uint8_t, 4>, Capacity> m_records{};
    std::atomic<std::size_t> m_written{0};
    std::atomic<std::size_t> m_read{0};
    std::array<std::uint8_t, ExclusiveCapacity> m_bytes{};
    std::atomic<std::size_t> m_bytesWritten{0};
    std::atomic<std::size_t> m_bytesRead{0};
};
