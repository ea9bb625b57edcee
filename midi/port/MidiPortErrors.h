#pragma once

#include <cstdint>

/// Codes the ports raise with ErrorRaised, which carries them as an int. The program shows every
/// code but None and Notice.
enum class MidiPortError : std::int16_t {
    None = 0,             ///< never raised
    OpenFailed = 1,       ///< the device could not be opened
    NoSuchDevice = 2,     ///< DeviceIndex names no listed device
    StartFailed = 3,      ///< receiving could not start (the port is not open)
    DeviceFailed = 4,     ///< an open device stopped working
    MessagesLost = 5,     ///< input arrived faster than it was taken
    NotSent = 6,          ///< the fields make no short message, or sending failed
    UnknownCommand = 7,   ///< Command was set to a code the port lacks
    Notice = 8,           ///< for information only; nothing went wrong
    MalformedInput = 9,   ///< the input dropped events that are not MIDI
    OutputOverflow = 10,  ///< the output took messages it then could not deliver
};
