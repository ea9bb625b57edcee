/*
 * Moves messages through two rings whose counters only count up: a counter modulo its ring's size
 * gives the place, and written minus read gives what is in use. Pushing advances the written
 * counters and pop the read ones, so a side loads its own counter relaxed and the other's with
 * acquire. Each counter is stored with release after the copying it covers.
 */
#include "AlsaSendRing.h"

#include <algorithm>
#include <cstring>

bool AlsaSendRing::push(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t written = m_written.load(std::memory_order_relaxed);
    // Counters 16384 and 0 mean full, equal ones empty, so no slot has to stay unused to tell the
    // two apart.
    if (written - m_read.load(std::memory_order_acquire) >= Capacity) {
        return false;
    }
    auto& record = m_records[written % Capacity];
    record[0] = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 3));
    std::memcpy(record.data() + 1, bytes.data(), record[0]);
    m_written.store(written + 1, std::memory_order_release);
    return true;
}

bool AlsaSendRing::pushExclusive(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t written = m_written.load(std::memory_order_relaxed);
    const std::size_t bytesWritten = m_bytesWritten.load(std::memory_order_relaxed);
    const std::size_t needed = bytes.size() + 4;
    // Both rings are checked before anything is stored, so a refusal leaves no half-written
    // exclusive behind.
    if (bytes.empty() || bytes.size() > DefaultMaxExclusiveSize ||
        written - m_read.load(std::memory_order_acquire) >= Capacity ||
        bytesWritten - m_bytesRead.load(std::memory_order_acquire) + needed > ExclusiveCapacity) {
        return false;
    }
    const auto size = static_cast<std::uint32_t>(bytes.size());
    // Low byte first: a size of 300 is stored as 44, 1, 0, 0.
    const std::array<std::uint8_t, 4> length{
        static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
        static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    std::size_t at = bytesWritten;
    for (const std::span<const std::uint8_t> part :
         {std::span<const std::uint8_t>(length), bytes}) {
        for (std::size_t done = 0; done < part.size();) {
            const std::size_t place = at % ExclusiveCapacity;
            // A part that meets the ring's end is split: 25 bytes with 10 places left go as 10,
            // then 15 from place 0.
            const std::size_t step = std::min(part.size() - done, ExclusiveCapacity - place);
            std::memcpy(m_bytes.data() + place, part.data() + done, step);
            done += step;
            at += step;
        }
    }
    m_bytesWritten.store(at, std::memory_order_release);
    m_records[written % Capacity] = {0, 0, 0, 0};
    // pop looks only at this counter, so this store must come last: it makes the exclusive's bytes
    // visible too.
    m_written.store(written + 1, std::memory_order_release);
    return true;
}

bool AlsaSendRing::pop(std::array<std::uint8_t, 4>& record,
                       std::vector<std::uint8_t>& exclusive) noexcept {
    const std::size_t read = m_read.load(std::memory_order_relaxed);
    if (read == m_written.load(std::memory_order_acquire)) {
        return false;
    }
    record = m_records[read % Capacity];
    if (record[0] == 0) {
        // Its bytes were written before its record: they are all there.
        std::size_t at = m_bytesRead.load(std::memory_order_relaxed);
        const auto take = [&](std::uint8_t* into, std::size_t count) {
            for (std::size_t done = 0; done < count;) {
                const std::size_t place = at % ExclusiveCapacity;
                const std::size_t step = std::min(count - done, ExclusiveCapacity - place);
                std::memcpy(into + done, m_bytes.data() + place, step);
                done += step;
                at += step;
            }
        };
        std::array<std::uint8_t, 4> length{};
        take(length.data(), length.size());
        const std::size_t size = std::size_t{length[0]} | std::size_t{length[1]} << 8 |
                                 std::size_t{length[2]} << 16 | std::size_t{length[3]} << 24;
        exclusive.resize(size);  // within the room reserved
        take(exclusive.data(), size);
        // Given back only after the copy, or the writer could overwrite bytes still being read.
        m_bytesRead.store(at, std::memory_order_release);
    }
    m_read.store(read + 1, std::memory_order_release);
    return true;
}
