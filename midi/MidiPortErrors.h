#pragma once

#include <cstdint>

/// Codes the ports raise with ErrorRaised. The program shows every code but 0 and 8.
namespace MidiPortError {
constexpr std::int16_t None = 0;            ///< never raised
constexpr std::int16_t OpenFailed = 1;      ///< the device could not be opened
constexpr std::int16_t NoSuchDevice = 2;    ///< DeviceIndex names no listed device
constexpr std::int16_t StartFailed = 3;     ///< receiving could not start (the port is not open)
constexpr std::int16_t DeviceFailed = 4;    ///< an open device stopped working
constexpr std::int16_t MessagesLost = 5;    ///< input arrived faster than it was taken
constexpr std::int16_t NotSent = 6;         ///< the fields make no short message, or sending failed
constexpr std::int16_t UnknownCommand = 7;  ///< Command was set to a code the port lacks
constexpr std::int16_t Notice = 8;          ///< for information only; nothing went wrong
constexpr std::int16_t MalformedInput = 9;  ///< the input dropped events that are not MIDI
constexpr std::int16_t OutputOverflow = 10;  ///< the output took messages it then could not deliver
}  // namespace MidiPortError
