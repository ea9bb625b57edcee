#pragma once

#include <cstddef>

/// The largest system exclusive (F0 and F7 counted) that a path with no limit of its own passes
/// on: the window's path, the synthesizer, loopback, RtMidi's APIs and the ALSA sequencer. 64 KiB,
/// far more than a sound bank dump of a synthesizer takes. A JACK output takes what its port's
/// buffer holds in one event. The ALSA sequencer takes it as one event: a device's port (a kernel
/// client) gets it whole, at the wire's pace; another program as much as its input pool holds
/// (28 bytes a cell: 200 cells by default, 2000 at most), a larger one being refused and counted
/// as lost, like a message sent to a program that does not read.
inline constexpr std::size_t DefaultMaxExclusiveSize = std::size_t{64} * 1024;
