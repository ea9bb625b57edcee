/*
 * Packs the window thread's messages into the ring as four-byte records, and drops and counts one
 * that does not fit whole.
 */
#include "JackSendRing.h"

#include "backends/MidiBackend.h"

#include <algorithm>
#include <cstring>

namespace JackSendRing {

namespace {

// 4 << 16 is 262,144 bytes, a power of two as JACK's ring wants it.
constexpr std::size_t RingSize = RecordSize << 16;

void countLost(const std::atomic<MidiOutputLossSink*>& lossSink) {
    if (MidiOutputLossSink* sink = lossSink.load(std::memory_order_acquire)) {
        sink->lost(1);
    }
}

}  // namespace

jack_ringbuffer_t* create() {
    jack_ringbuffer_t* ring = jack_ringbuffer_create(RingSize);
    jack_ringbuffer_mlock(ring);
    return ring;
}

void queue(jack_ringbuffer_t* ring, std::span<const std::uint8_t> bytes,
           const std::atomic<MidiOutputLossSink*>& lossSink) {
    // Checked before writing, since the ring takes a part of what does not fit, and a partial
    // record would put the reader out of step.
    if (jack_ringbuffer_write_space(ring) < RecordSize) {
        countLost(lossSink);
        return;
    }
    Record record{};
    // The bytes 90 3C 64 become the record 03 90 3C 64.
    record[0] = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 3));
    std::memcpy(record.data() + 1, bytes.data(), record[0]);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(record.data()), RecordSize);
}

void queueExclusive(jack_ringbuffer_t* ring, std::span<const std::uint8_t> bytes,
                    const std::atomic<MidiOutputLossSink*>& lossSink) {
    if (jack_ringbuffer_write_space(ring) < RecordSize + bytes.size()) {
        countLost(lossSink);
        return;
    }
    // A length of 300 (0x12C) gives 00 2C 01 00; the ring is far smaller than the three bytes can
    // count.
    const Record record{ExclusiveRecord, static_cast<std::uint8_t>(bytes.size()),
                        static_cast<std::uint8_t>(bytes.size() >> 8),
                        static_cast<std::uint8_t>(bytes.size() >> 16)};
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(record.data()), RecordSize);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace JackSendRing
