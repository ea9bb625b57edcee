#pragma once

#include <thread>

/// The real-time priority a MIDI thread of ours asks for: that of a JACK client's process thread
/// on a default server (jackd's 10, less the 5 it keeps for itself), so that neither one waits
/// behind the other's MIDI, and both come before every thread of normal priority (the window
/// thread drawing, the X server).
inline constexpr int MidiThreadPriority = 5;

/// Names the thread (as ps and top show it) and has it scheduled first-in first-out at the MIDI
/// thread's priority, where the system grants it (root, CAP_SYS_NICE, or an rtprio limit such as
/// Debian's audio group has). Where it is refused the thread runs on at normal priority, as it
/// was, and nothing is shown: it works all the same, only later when the CPUs are busy.
void takeRealTimeScheduling(std::thread& thread, const char* name);
