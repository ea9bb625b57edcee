#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/// The status bytes of MIDI and what each one starts: the one table that building, judging,
/// passing on and playing messages all go by.
namespace MidiStatus {

// Channel messages: the kind in the high four bits, the channel in the low four.
inline constexpr std::uint8_t NoteOff = 0x80;
inline constexpr std::uint8_t NoteOn = 0x90;
inline constexpr std::uint8_t PolyPressure = 0xA0;
inline constexpr std::uint8_t ControlChange = 0xB0;
inline constexpr std::uint8_t ProgramChange = 0xC0;
inline constexpr std::uint8_t ChannelPressure = 0xD0;
inline constexpr std::uint8_t PitchBend = 0xE0;

// System common.
inline constexpr std::uint8_t SystemExclusive = 0xF0;
inline constexpr std::uint8_t TimeCodeQuarterFrame = 0xF1;
inline constexpr std::uint8_t SongPosition = 0xF2;
inline constexpr std::uint8_t SongSelect = 0xF3;
inline constexpr std::uint8_t TuneRequest = 0xF6;
inline constexpr std::uint8_t EndOfExclusive = 0xF7;

// System real time.
inline constexpr std::uint8_t TimingClock = 0xF8;
inline constexpr std::uint8_t Start = 0xFA;
inline constexpr std::uint8_t Continue = 0xFB;
inline constexpr std::uint8_t Stop = 0xFC;
inline constexpr std::uint8_t ActiveSensing = 0xFE;
inline constexpr std::uint8_t SystemReset = 0xFF;

namespace detail {

struct SystemFacts {
    std::uint8_t length;  // bytes of the short message, 0 for none
    bool defined;
};

// Channel messages by kind, 8x to Ex.
inline constexpr std::array<std::uint8_t, 7> ChannelLength{3, 3, 3, 3, 2, 2, 3};

// System messages, F0 to FF.
inline constexpr std::array<SystemFacts, 16> System{{
    {0, true},   // F0 system exclusive: as long as it runs, never a short message
    {2, true},   // F1 time code quarter frame
    {3, true},   // F2 song position
    {2, true},   // F3 song select
    {0, false},  // F4
    {0, false},  // F5
    {1, true},   // F6 tune request
    {0, true},   // F7 end of exclusive: only within one
    {1, true},   // F8 timing clock
    {0, false},  // F9
    {1, true},   // FA start
    {1, true},   // FB continue
    {1, true},   // FC stop
    {0, false},  // FD
    {1, true},   // FE active sensing
    {1, true},   // FF system reset
}};

}  // namespace detail

/// Whether a value (a 16-bit port field, say) is a status byte, 0x80 to 0xFF.
constexpr bool isStatusByte(int value) noexcept {
    return value >= 0x80 && value <= 0xFF;
}

/// Whether a value is a data byte, 0 to 0x7F.
constexpr bool isDataByte(int value) noexcept {
    return value >= 0 && value < 0x80;
}

/// Whether MIDI gives a status byte a meaning: every one but F4, F5, F9 and FD.
constexpr bool isDefined(int value) noexcept {
    return isStatusByte(value) &&
           (value < SystemExclusive ||
            detail::System[static_cast<std::size_t>(value - SystemExclusive)].defined);
}

/// Whether a status byte belongs to a channel, 0x80 to 0xEF.
constexpr bool isChannelMessage(int value) noexcept {
    return isStatusByte(value) && value < SystemExclusive;
}

/// The kind of a channel message, its status on channel 1; a system status is its own kind.
constexpr std::uint8_t kindOf(std::uint8_t status) noexcept {
    return isChannelMessage(status) ? static_cast<std::uint8_t>(status & 0xF0) : status;
}

/// The channel, 0 to 15, of a channel message.
constexpr std::uint8_t channelOf(std::uint8_t status) noexcept {
    return status & 0x0F;
}

/// The bytes of the short message a status starts, itself included (1 to 3), or 0 where it
/// starts none: a data byte, system exclusive, its end, an undefined status. The output sends
/// this many bytes and the input takes no other number.
constexpr std::size_t shortMessageLength(int value) noexcept {
    if (!isStatusByte(value)) {
        return 0;
    }
    if (value < SystemExclusive) {
        return detail::ChannelLength[static_cast<std::size_t>((value >> 4) - 8)];
    }
    return detail::System[static_cast<std::size_t>(value - SystemExclusive)].length;
}

}  // namespace MidiStatus

/// The controller numbers the program sends or spells out.
namespace MidiController {
inline constexpr std::uint8_t DataEntry = 6;
inline constexpr std::uint8_t Pan = 10;
/// A controller below 32 has its fine partner this far above.
inline constexpr std::uint8_t FinePartnerOffset = 32;
inline constexpr std::uint8_t DataEntryFine = 38;
inline constexpr std::uint8_t NonRegisteredParameterFine = 98;
inline constexpr std::uint8_t NonRegisteredParameter = 99;
inline constexpr std::uint8_t RegisteredParameterFine = 100;
inline constexpr std::uint8_t RegisteredParameter = 101;
}  // namespace MidiController
