#pragma once

#include "UmpCodec.h"
#include "backends/MidiBackend.h"
#include "concurrency/MessageRing.h"
#include "synth/SynthesizerEngine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

class DeviceThru;

// What the process callback needs of what is open on the node. The window thread fills a route
// in before it attaches it and frees it only once detaching has returned.

/// How MIDI travels on one of the node's ports, chosen as the port is made from what the running
/// library and the peer's port speak.
enum class PipeWireMidiFormat : std::uint8_t {
    Bytes,  ///< "8 bit raw midi": each control holds a MIDI 1.0 event as bytes
    Ump,    ///< "32 bit raw UMP": each control holds Universal MIDI Packets
};

/// What the process callback needs of an open input.
struct PipeWireInputRoute {
    void* port = nullptr;  // the filter's port data
    MidiInputSink* sink = nullptr;
    DeviceThru* thru = nullptr;  // the sink's, when it passes messages on in the cycle
    Ump::Decoder decoder;        // the process thread's own
};

/// What the process callback needs of an open output.
struct PipeWireOutputRoute {
    /// Room for 65,536 short messages between two quanta, far more than a hand or a handler
    /// sends, and for four of the largest system exclusive messages. nullptr when the memory
    /// cannot be had.
    static std::unique_ptr<MessageRing> createRing() {
        return MessageRing::create(std::size_t{1} << 16, 4 * DefaultMaxExclusiveSize);
    }

    void* port = nullptr;
    PipeWireMidiFormat format = PipeWireMidiFormat::Bytes;
    std::unique_ptr<MessageRing> ring;  // the window thread's sends
    std::atomic<MidiOutputSink*> lossSink{nullptr};

    /// Window thread: one send on its way to the quanta. Never waited for: the window must not
    /// hang on a server that stalls. A full ring counts it lost.
    void queue(std::span<const std::uint8_t> bytes) {
        const bool exclusive = !bytes.empty() && bytes[0] == 0xF0;
        if (!(exclusive ? ring->pushExclusive(QueuedMessage::from(bytes.first(1)), bytes)
                        : ring->push(QueuedMessage::from(bytes)))) {
            lost(1);
        }
    }
    /// Any thread, real-time safe.
    void lost(std::uint64_t count) const noexcept {
        if (MidiOutputSink* sink = lossSink.load(std::memory_order_acquire)) {
            sink->lost(count);
        }
    }
    // The largest system exclusive the port's buffer takes, as the last cycle found it; 0
    // before the first.
    std::atomic<std::size_t> maxExclusiveSize{0};
    // Set as the output closes: the cycles then write only what waits in the ring, and thru
    // goes the window's way.
    std::atomic<bool> closing{false};
    // The process thread's own.
    Ump::Encoder encoder;
    std::array<std::uint8_t, DefaultMaxExclusiveSize> exclusiveCopy{};
};

/// What the process callback needs of the built-in synthesizer playing in the node.
struct PipeWireSynthRoute {
    /// What the synthesizer plays in one quantum, at most: the window's sends and what thru
    /// passes. What comes beyond it waits for the next quantum (sends in the ring, thru through
    /// the window).
    static constexpr std::size_t EventsPerQuantum = 2048;

    SynthesizerEngine* engine = nullptr;
    void* left = nullptr;  // the filter's audio ports
    void* right = nullptr;
    std::unique_ptr<MessageRing> ring;  // the window thread's sends
    std::atomic<MidiOutputSink*> lossSink{nullptr};

    /// Window thread, as PipeWireOutputRoute::queue().
    void queue(std::span<const std::uint8_t> bytes) {
        const bool exclusive = !bytes.empty() && bytes[0] == 0xF0;
        if (!(exclusive ? ring->pushExclusive(QueuedMessage::from(bytes.first(1)), bytes)
                        : ring->push(QueuedMessage::from(bytes)))) {
            lost(1);
        }
    }
    void lost(std::uint64_t count) const noexcept {
        if (MidiOutputSink* sink = lossSink.load(std::memory_order_acquire)) {
            sink->lost(count);
        }
    }

    // The process thread's own: this quantum's events in offset order, the window's sends first.
    std::array<SynthesizerEvent, EventsPerQuantum> events{};
    std::size_t eventCount = 0;
    bool ready = false;  // the SoundFont is loaded: the quantum plays events
    // System exclusive messages of the window's sends wait here while their quantum plays.
    std::array<std::uint8_t, DefaultMaxExclusiveSize> exclusiveBytes{};
    std::size_t exclusiveUsed = 0;

    /// Adds one short message of this quantum; false when it has no room for more.
    bool add(std::uint32_t frame, std::span<const std::uint8_t> bytes) noexcept {
        SynthesizerEvent* event = nextEvent(frame);
        if (!event) {
            return false;
        }
        event->size = static_cast<std::uint8_t>(std::min(bytes.size(), event->bytes.size()));
        std::copy_n(bytes.begin(), event->size, event->bytes.begin());
        return true;
    }
    /// Adds one system exclusive whose bytes stay put until the quantum has rendered.
    bool addExclusive(std::uint32_t frame, std::span<const std::uint8_t> bytes) noexcept {
        SynthesizerEvent* event = nextEvent(frame);
        if (!event) {
            return false;
        }
        event->exclusive = bytes.data();
        event->exclusiveSize = static_cast<std::uint32_t>(bytes.size());
        return true;
    }

private:
    SynthesizerEvent* nextEvent(std::uint32_t frame) noexcept {
        if (eventCount == events.size()) {
            return nullptr;
        }
        SynthesizerEvent& event = events[eventCount++];
        event = SynthesizerEvent{};
        event.frame = frame;
        return &event;
    }
};
