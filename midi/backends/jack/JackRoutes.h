#pragma once

#include "backends/MidiBackend.h"
#include "concurrency/MessageRing.h"
#include "synth/SynthesizerEngine.h"

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

class DeviceThru;

// What the process callback needs of what is open on the client. The window thread fills a route
// in before it attaches it; detaching hands it to the client, which frees it only once no cycle
// can reach it (JackClient::retire).

/// What the process callback needs of an open input.
struct JackInputRoute {
    jack_port_t* port = nullptr;
    MidiInputSink* sink = nullptr;
    DeviceThru* thru = nullptr;  // the sink's, when it passes messages on in the cycle
};

/// The window thread's sends on their way to the process callback, and where what is lost on
/// the way is counted.
struct JackSends {
    /// Room for 65,536 short messages between two cycles, far more than a hand or a handler
    /// sends, and for four of the largest system exclusive messages. nullptr when the memory
    /// cannot be had.
    static std::unique_ptr<MessageRing> createRing() {
        return MessageRing::create(std::size_t{1} << 16, 4 * DefaultMaxExclusiveSize);
    }

    std::unique_ptr<MessageRing> ring;
    std::atomic<MidiOutputSink*> sink{nullptr};

    /// Window thread. Never waited for: the window must not hang on a server that stalls. A
    /// full ring counts the message lost.
    void queue(std::span<const std::uint8_t> bytes) {
        if (!ring->push(QueuedMessage::from(bytes))) {
            lost(1);
        }
    }
    /// As queue(), for one whole system exclusive.
    void queueExclusive(std::span<const std::uint8_t> bytes) {
        if (!ring->pushExclusive(QueuedMessage::from(bytes.first(1)), bytes)) {
            lost(1);
        }
    }
    /// Any thread, real-time safe.
    void lost(std::uint64_t count) const noexcept {
        if (MidiOutputSink* told = sink.load(std::memory_order_acquire)) {
            told->lost(count);
        }
    }
};

/// What the process callback needs of an open output.
struct JackOutputRoute {
    /// Cycles to wait after connecting before anything goes out: PipeWire's JACK drops what is
    /// written in the first cycles of a new connection. What is sent meanwhile waits in the ring.
    static constexpr int SettlingCycles = 3;

    jack_port_t* port = nullptr;
    JackSends sends;
    int settlingCycles = SettlingCycles;  // the process thread's
    // The largest event the port's buffer takes when empty, as the last cycle found it; 0
    // before the first.
    std::atomic<std::size_t> maxEventSize{0};
    // Set by the window thread as the output closes: the cycles then write only what waits in
    // the ring, and thru goes the window's way.
    std::atomic<bool> closing{false};
    // Whether the port's buffer holds events, as the last cycle left it. The server passes on
    // what the buffer holds in every cycle until one of ours clears it, also after we stopped
    // looking at the port: an output is let go of only once its buffer is empty.
    std::atomic<bool> holdsEvents{false};
};

/// What the process callback needs of the built-in synthesizer playing in the client.
struct JackSynthRoute {
    /// What the synthesizer plays in one cycle, at most: the window's sends and what thru
    /// passes. What comes beyond it waits for the next cycle (sends in the ring, thru through the
    /// window).
    static constexpr std::size_t EventsPerCycle = 2048;

    SynthesizerEngine* engine = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
    JackSends sends;

    // The process thread's own: this cycle's events in frame order, the window's sends first.
    std::array<SynthesizerEvent, EventsPerCycle> events{};
    std::size_t eventCount = 0;
    bool ready = false;  // the SoundFont is loaded: the cycle plays events

    /// Adds one event of this cycle; false when the cycle has no room for more.
    bool add(jack_nframes_t frame, std::span<const std::uint8_t> bytes) {
        SynthesizerEvent* event = nextEvent(frame);
        if (!event) {
            return false;
        }
        event->size = static_cast<std::uint8_t>(std::min(bytes.size(), event->bytes.size()));
        std::copy_n(bytes.begin(), event->size, event->bytes.begin());
        return true;
    }

    // System exclusive messages of the window's sends wait here while their cycle plays.
    std::array<std::uint8_t, DefaultMaxExclusiveSize> exclusiveBytes{};
    std::size_t exclusiveUsed = 0;

    /// Adds one system exclusive of this cycle, whose bytes stay put until it has rendered;
    /// false when the cycle has no room for more.
    bool addExclusive(jack_nframes_t frame, std::span<const std::uint8_t> bytes) {
        SynthesizerEvent* event = nextEvent(frame);
        if (!event) {
            return false;
        }
        event->exclusive = bytes.data();
        event->exclusiveSize = static_cast<std::uint32_t>(bytes.size());
        return true;
    }

private:
    SynthesizerEvent* nextEvent(jack_nframes_t frame) {
        if (eventCount == events.size()) {
            return nullptr;
        }
        SynthesizerEvent& event = events[eventCount++];
        event = SynthesizerEvent{};
        event.frame = frame;
        return &event;
    }
};
