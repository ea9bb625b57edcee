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

/// The order of the wire when a backend passes messages on in its own thread: a message that the
/// window thread passes on itself (a program change for the patch list, anything that came while
/// the output was not ready or had no room for it) holds back everything after it until the
/// window has handled it, so the wire gets the order it would get from the window. The backend's
/// thread's own.
class ThruHold {
public:
    /// Nothing is held back for a new input.
    void reset() { m_until = 0; }
    bool holding() const { return m_until != 0; }
    /// Holds back what follows until the window has handled message number (the port's number
    /// of a message it queued); 0, a message not queued, holds nothing back.
    void holdFor(std::uint64_t number) {
        if (number != 0) {
            m_until = number;
        }
    }
    /// Whether the window has handled the message held for since the last look: then nothing is
    /// held back any more.
    bool released(const DeviceThru& thru) {
        if (m_until == 0 || thru.handled() < m_until) {
            return false;
        }
        m_until = 0;
        return true;
    }
    /// Leaves a short message to the window thread, which passes it on.
    void leaveToWindow(DeviceThru& thru, std::span<const std::uint8_t> bytes) {
        holdFor(thru.receivedShortMessage(bytes, false));
    }
    /// Applies the rules to a whole short message while nothing is held back. passOn() sends it
    /// and returns false when the output has no room left for it now: the window sends it then.
    template <typename PassOn>
    void applyRules(DeviceThru& thru, std::span<const std::uint8_t> bytes, const ThruRules& rules,
                    PassOn passOn) {
        switch (thruAction(bytes[0], rules.channel, rules.patchListFilled)) {
            case ThruAction::PassOn:
                if (passOn()) {
                    thru.receivedShortMessage(bytes, true);
                } else {
                    leaveToWindow(thru, bytes);  // a full queue counts it lost
                }
                break;
            case ThruAction::Drop:
                thru.receivedShortMessage(bytes, true);
                break;
            case ThruAction::SelectPatch:
                leaveToWindow(thru, bytes);
                break;
        }
    }

private:
    std::uint64_t m_until = 0;
};
