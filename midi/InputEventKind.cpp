/*
 * Sorts one received message by its status byte, then its length, then its data bytes. The first
 * check that fails decides, so 90 80 is Truncated, not DataByteOutOfRange.
 */
#include "InputEventKind.h"

#include <algorithm>

namespace {

// Data bytes a channel or system status takes, for the statuses that start a short message.
std::size_t dataBytesOf(std::uint8_t status) noexcept {
    // The low nibble of a channel status is the channel, so 0xC5 masks to 0xC0 and takes one data
    // byte.
    if (status < 0xF0) {
        const std::uint8_t kind = status & 0xF0;
        return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    }
    switch (status) {
        case 0xF1:  // time code quarter frame
        case 0xF3:  // song select
            return 1;
        case 0xF2:  // song position
            return 2;
        default:  // tune request and real time
            return 0;
    }
}

bool allDataBytes(std::span<const std::uint8_t> bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte < 0x80; });
}

}  // namespace

InputEventKind classifyInputEvent(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t size = bytes.size();
    if (size == 0) {
        return InputEventKind::Empty;
    }
    const std::uint8_t status = bytes[0];
    if (status < 0x80) {
        return InputEventKind::NoStatusByte;
    }
    switch (status) {
        case 0xF0:
            if (size < 2 || bytes[size - 1] != 0xF7) {
                return InputEventKind::UnfinishedExclusive;
            }
            // Only the bytes between F0 and F7 are checked; F0 F7 alone leaves an empty span,
            // which passes as SystemExclusive.
            return allDataBytes(bytes.subspan(1, size - 2)) ? InputEventKind::SystemExclusive
                                                            : InputEventKind::DataByteOutOfRange;
        case 0xF7:
            return InputEventKind::StrayEndOfExclusive;
        case 0xF4:
        case 0xF5:
        case 0xF9:
        case 0xFD:
            return InputEventKind::UndefinedStatus;
        default:
            break;
    }
    // 0x93 expects 1 + 2 = 3 bytes, 0xF8 just 1. Exclusive and undefined statuses must have
    // returned by now, since dataBytesOf would give them 0 like a real time status.
    const std::size_t expected = 1 + dataBytesOf(status);
    if (size < expected) {
        return InputEventKind::Truncated;
    }
    if (size > expected) {
        return InputEventKind::TooLong;
    }
    return allDataBytes(bytes.subspan(1)) ? InputEventKind::ShortMessage
                                          : InputEventKind::DataByteOutOfRange;
}
