#pragma once

#include "backends/CallbackSends.h"
#include "backends/MidiBackend.h"
#include "concurrency/MessageRing.h"
#include "synth/SynthesizerEngine.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/// What a sound server's process callback needs of the built-in synthesizer playing in it, but
/// for its audio ports: the window's sends and the events of one cycle (a JACK cycle, a PipeWire
/// quantum). The window thread fills it in before it attaches it.
struct SynthesizerCycle {
    /// What the synthesizer plays in one cycle, at most: the window's sends and what thru
    /// passes. What comes beyond it waits for the next cycle (sends in the ring, thru through the
    /// window).
    static constexpr std::size_t EventsPerCycle = 2048;

    SynthesizerEngine* engine = nullptr;
    CallbackSends sends;

    // The process thread's own: this cycle's events in frame order, the window's sends first.
    std::array<SynthesizerEvent, EventsPerCycle> events{};
    std::size_t eventCount = 0;
    bool ready = false;  // the SoundFont is loaded: the cycle plays events
    // System exclusive messages of the window's sends wait here while their cycle plays.
    std::array<std::uint8_t, DefaultMaxExclusiveSize> exclusiveBytes{};
    std::size_t exclusiveUsed = 0;

    /// Starts a cycle with the window's sends, which play at its start: they were made before
    /// anything of it arrived. While the SoundFont loads they wait in the ring; so does what the
    /// cycle has no room left for. A system exclusive larger than a cycle's room for them is
    /// dropped and counted lost.
    void takeSends() {
        eventCount = 0;
        exclusiveUsed = 0;
        ready = engine->isReady();
        if (!ready) {
            return;
        }
        MessageRing& ring = *sends.ring;
        while (!ring.empty() && eventCount < events.size()) {
            const std::size_t length = ring.frontExclusiveSize();
            if (length == 0) {
                add(0, ring.front().wire());
            } else if (length > exclusiveBytes.size()) {
                sends.lost(1);
            } else if (length > exclusiveBytes.size() - exclusiveUsed) {
                break;  // the next cycle has room for it
            } else {
                const std::span<std::uint8_t> place(exclusiveBytes.data() + exclusiveUsed, length);
                ring.copyFrontExclusive(place);
                exclusiveUsed += length;
                addExclusive(0, place);
            }
            ring.pop();
        }
    }

    /// Adds one short message of this cycle; false when the cycle has no room for more.
    bool add(std::uint32_t frame, std::span<const std::uint8_t> bytes) noexcept {
        SynthesizerEvent* event = nextEvent(frame);
        if (!event) {
            return false;
        }
        event->size = static_cast<std::uint8_t>(std::min(bytes.size(), event->bytes.size()));
        std::copy_n(bytes.begin(), event->size, event->bytes.begin());
        return true;
    }
    /// Adds one system exclusive of this cycle, whose bytes stay put until it has rendered;
    /// false when the cycle has no room for more.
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
