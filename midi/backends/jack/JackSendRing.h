#pragma once

#include <jack/ringbuffer.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

class MidiOutputLossSink;

/// The records of a ring that carries the window thread's sends to the process callback: a short
/// message is one record (its size, then up to three bytes); a system exclusive is a record of
/// size ExclusiveRecord with its length in the next three bytes (lowest first), then its bytes.
/// The window thread writes, the process callback reads; neither waits for the other.
namespace JackSendRing {

inline constexpr std::size_t RecordSize = 4;
using Record = std::array<std::uint8_t, RecordSize>;
inline constexpr std::uint8_t ExclusiveRecord = 0;

/// A ring with room for 65,536 short messages between two cycles, far more than a hand or a
/// handler sends, or for a few of the largest system exclusive messages; locked in memory.
jack_ringbuffer_t* create();

/// The length of the system exclusive that record heads.
inline std::size_t exclusiveLength(const Record& record) {
    return std::size_t{record[1]} | std::size_t{record[2]} << 8 | std::size_t{record[3]} << 16;
}

/// Puts one short message in the ring. Never waited for: the window thread must not hang on a
/// server that stalls. A full ring counts the message lost.
void queue(jack_ringbuffer_t* ring, std::span<const std::uint8_t> bytes,
           const std::atomic<MidiOutputLossSink*>& lossSink);
/// As queue(), for one whole system exclusive: its record and then its bytes. The cycle waits
/// for the bytes when it finds the record before them.
void queueExclusive(jack_ringbuffer_t* ring, std::span<const std::uint8_t> bytes,
                    const std::atomic<MidiOutputLossSink*>& lossSink);

}  // namespace JackSendRing
