#pragma once

#include <pipewire/version.h>
#include <spa/control/control.h>

#include <cstdint>

/// What PipeWire 1.4 added to its MIDI, for a program built against the headers of an older one:
/// taken from the headers where they have it, else defined here with the values 1.4 gave them.
/// Whether the running library speaks it is found at run time.
namespace PipeWireControl {

#if PW_CHECK_VERSION(1, 4, 0)
inline constexpr std::uint32_t Ump = SPA_CONTROL_UMP;
#else
inline constexpr std::uint32_t Ump = 4;  // raw Universal MIDI Packets
#endif

/// The format.dsp of a port that carries MIDI 1.0 bytes, and of one that carries UMP.
inline constexpr const char* BytesFormat = "8 bit raw midi";
inline constexpr const char* UmpFormat = "32 bit raw UMP";

}  // namespace PipeWireControl
