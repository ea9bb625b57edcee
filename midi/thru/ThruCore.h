#pragma once

#include "thru/ThruRules.h"

#include <cstddef>
#include <cstdint>
#include <span>

class DeviceThru;
class MidiInputSink;

/// One event as a device thread reads it: its bytes as they came, unchecked, and the frame of
/// its cycle it came at (0 for a thread that has no frames).
struct ThruEvent {
    std::span<const std::uint8_t> bytes;
    std::uint32_t frame = 0;
};

/// The events a device thread's cycle brought, oldest first: a JACK port's buffer, a PipeWire
/// buffer's control sequence.
class ThruEventSource {
public:
    virtual ~ThruEventSource() = default;
    /// The next event into *event; false when there are no more. Real-time safe.
    virtual bool next(ThruEvent* event) noexcept = 0;
};

/// Where a device thread writes what thru passes on: its output's buffer for the cycle, the
/// sequencer port, the synthesizer playing in the cycle. Real-time safe.
class ThruOutput {
public:
    virtual ~ThruOutput() = default;
    /// Writes one whole short message at frame. False when there is no room for it now: the
    /// window thread sends it then. An output that refuses it for good counts it lost itself
    /// and returns true.
    virtual bool write(std::uint32_t frame, std::span<const std::uint8_t> bytes) noexcept = 0;
    /// As write(), for one whole system exclusive of at most maxExclusiveSize() bytes.
    virtual bool writeExclusive(std::uint32_t frame,
                                std::span<const std::uint8_t> bytes) noexcept = 0;
    /// The largest system exclusive (F0 and F7 counted) it takes; a larger one is dropped.
    virtual std::size_t maxExclusiveSize() const noexcept = 0;
};

/// MIDI thru in a device's own thread (the JACK process callback, the ALSA MIDI thread, a
/// PipeWire filter's process callback): each arriving event is classified, held back while the
/// window passes messages on, judged by the rules of the one snapshot the window published,
/// written to the output and queued for the window, which shows it; at the end of a cycle the
/// window is told. The device thread brings its events and its output; the core knows neither.
///
/// The order of the wire: a message that the window thread passes on itself (a program change
/// for the patch list, anything that came while the output had no room for it or was not ours)
/// holds back everything after it until the window has handled it, so that the wire gets the
/// order it would get from the window. The window publishes how far it got after sending what
/// that took, so once releaseHold() says it let go, the window's sends for the held messages
/// are in the output's send ring: the device thread writes them before anything that arrives
/// after.
///
/// The device thread's own: no lock, no allocation, no wait.
class ThruCore {
public:
    /// The input whose events come from now on; nullptr for none. thru: the sink's deviceThru(),
    /// nullptr for a sink that takes messages only. Nothing is held back for a new input.
    void follow(MidiInputSink* sink, DeviceThru* thru) noexcept;
    /// Whether the window has handled the message held back for since the last look: then
    /// nothing is held back any more, and the window's sends go first.
    bool releaseHold() noexcept;
    bool holding() const noexcept { return m_until != 0; }

    /// Every event of the source, by the rules published when the cycle began, then
    /// cycleEnded(). output: where thru passes on in this cycle; nullptr when it passes nothing
    /// on itself (no output of ours, or one that closes or settles). Returns how many events
    /// came.
    std::uint32_t passCycle(ThruEventSource& source, ThruOutput* output) noexcept;
    /// One event, by the rules published now, for a thread that reads its events one by one.
    void arrived(const ThruEvent& event, ThruOutput* output) noexcept;
    /// What this cycle passed on is there for the window to look at.
    void cycleEnded() noexcept;

private:
    /// The output when thru is done here by these rules, else nullptr.
    ThruOutput* outputFor(ThruOutput* output, const ThruRules& rules) const noexcept;
    void pass(const ThruEvent& event, ThruOutput* output, const ThruRules& rules) noexcept;
    void passExclusive(const ThruEvent& event, ThruOutput* output) noexcept;
    void applyRules(const ThruEvent& event, ThruOutput& output, const ThruRules& rules) noexcept;
    /// Holds back what follows until the window has handled message number (the number the
    /// port gave a message it queued); 0, a message not queued, holds nothing back.
    void holdFor(std::uint64_t number) noexcept;
    void leaveToWindow(std::span<const std::uint8_t> bytes) noexcept;

    MidiInputSink* m_sink = nullptr;
    DeviceThru* m_thru = nullptr;
    std::uint64_t m_until = 0;
};
