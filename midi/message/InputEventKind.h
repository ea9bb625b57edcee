#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

/// What one event that reached an input is. Every input applies this one rule to the bytes of
/// each event before it is queued: a short message and a whole system exclusive pass, and
/// everything else is malformed and dropped whole. An event is judged by itself alone; nothing
/// carries over from one event to the next.
enum class InputEventKind : std::uint8_t {
    ShortMessage,     ///< a status byte with exactly the data bytes it takes, each below 0x80
    SystemExclusive,  ///< F0, data bytes, F7: well formed, passed on whole
    // Malformed, from here on.
    Empty,                ///< no byte at all
    Truncated,            ///< fewer data bytes than the status takes
    TooLong,              ///< more bytes than the status takes
    DataByteOutOfRange,   ///< a data byte of 0x80 or more
    NoStatusByte,         ///< the first byte is a data byte
    UndefinedStatus,      ///< F4, F5, F9 or FD
    StrayEndOfExclusive,  ///< F7 without the F0 that starts it
    UnfinishedExclusive,  ///< starts with F0 but does not end with F7
    /// A whole system exclusive larger than the output takes. Never given by
    /// classifyInputEvent: the port or the device that passes it on finds it so.
    ExclusiveTooLarge,
};

/// The number of kinds dropped and counted (malformed, or too large), the first of which is
/// Empty.
inline constexpr std::size_t MalformedKindCount =
    static_cast<std::size_t>(InputEventKind::ExclusiveTooLarge) -
    static_cast<std::size_t>(InputEventKind::Empty) + 1;

/// Index of a malformed kind among the malformed ones, 0 to MalformedKindCount - 1.
constexpr std::size_t malformedIndex(InputEventKind kind) noexcept {
    return static_cast<std::size_t>(kind) - static_cast<std::size_t>(InputEventKind::Empty);
}

constexpr bool isMalformed(InputEventKind kind) noexcept {
    return kind >= InputEventKind::Empty;
}

/// Judges one arriving event. Pure: no allocation, no lock, so a real-time thread may call it.
InputEventKind classifyInputEvent(std::span<const std::uint8_t> bytes) noexcept;
