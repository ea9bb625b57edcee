#pragma once

#include "thru/ThruRules.h"

#include <cstdint>
#include <span>

/// What a backend that passes messages on in its own thread (the JACK process callback, the ALSA
/// MIDI thread) asks of the input port besides what every sink takes: the rules the window
/// thread published, how far the window got, and where what the backend passed on itself goes.
/// Called on the backend's own thread; every member is real-time safe (no lock, no allocation,
/// no wait).
class DeviceThru {
public:
    virtual ~DeviceThru() = default;
    /// Whether the port takes messages now (started and not stopped).
    virtual bool receiving() const noexcept = 0;
    /// How many queued messages the window thread has finished with.
    virtual std::uint64_t handled() const noexcept = 0;
    /// The thru rules the window thread published last: one word, read whole.
    virtual ThruRules rules() const noexcept = 0;
    /// One arriving event that the backend has already judged a whole short message
    /// (InputEventKind::ShortMessage). routed: the backend has applied the rules to it (passed
    /// it on or dropped it), so the window must not send it. Returns the number the port gave it
    /// in its queue (1 for the first ever queued), or 0 when it was not queued.
    virtual std::uint64_t receivedShortMessage(std::span<const std::uint8_t> bytes,
                                               bool routed) noexcept = 0;
    /// The backend's cycle is over: what it passed on itself in it is there for the window to
    /// look at. Called after every cycle, also one in which nothing came.
    virtual void cycleEnded() noexcept = 0;
    /// The backend could not run for so many of its server's cycles, so long: whatever arrived
    /// then may be gone (the server does not say). amidTraffic: messages came in the cycles
    /// just before and just after.
    virtual void missed(std::uint64_t cycles, std::uint64_t microseconds,
                        bool amidTraffic) noexcept = 0;
};
