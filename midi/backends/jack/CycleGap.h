#pragma once

#include <algorithm>
#include <cstdint>

/// The server's cycles a JACK client did not run between two of its own.
struct CycleGap {
    std::uint64_t cycles = 0;
    std::uint64_t microseconds = 0;  ///< those cycles' length
};

/// What went missing between two cycles of ours: frameGap is how far the server's frame counter
/// moved from the start of the last cycle to the start of this one (one cycle's frames when none
/// went missing), wallMicroseconds how far the clock moved meanwhile (the cycles' start times as
/// the server gives them), frames a cycle's length and rate the sample rate.
///
/// Cycles count as missed only where both agree. The frame counter alone is not to be trusted:
/// PipeWire's JACK moves it by hours, or back, when its graph changes drivers (a client with
/// audio ports coming or going), which is no missed cycle. The clock alone is not either: when
/// the whole server stood still with us, its frame counter did not move, and nothing passed
/// anyone by.
inline CycleGap missedCycles(std::uint32_t frameGap, std::uint64_t wallMicroseconds,
                             std::uint32_t frames, std::uint32_t rate) {
    if (frames == 0 || rate == 0 || frameGap >= (std::uint32_t{1} << 31)) {
        return {};  // nothing to judge by, or the counter went back
    }
    // The clock's view of the gap, with half a cycle's slack for the jitter of cycle starts.
    const std::uint64_t wallFrames = wallMicroseconds * rate / 1000000 + frames / 2;
    const std::uint64_t gap = std::min<std::uint64_t>(frameGap, wallFrames);
    if (gap <= frames) {
        return {};
    }
    const std::uint64_t cycles = (gap - frames) / frames;
    return {cycles, cycles * frames * 1000000 / rate};
}

/// Whether a cycle began on time: we run it (at nowMicroseconds) less than a cycle's length after
/// the start the server gives it. A server that stood still (it was stopped, or could not run)
/// runs the cycles it owes back to back once it goes on, each long after its start and faster
/// than its clients can follow: the gaps between them are the server's, and no cycle of ours
/// went missing while the graph ran. Gaps count only between two cycles that began on time.
inline bool startedOnTime(std::uint64_t nowMicroseconds, std::uint64_t startMicroseconds,
                          std::uint32_t frames, std::uint32_t rate) {
    if (rate == 0 || nowMicroseconds <= startMicroseconds) {
        return true;
    }
    return nowMicroseconds - startMicroseconds < std::uint64_t{frames} * 1000000 / rate;
}
