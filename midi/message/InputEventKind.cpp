/*
 * Sorts one event's bytes into a well-formed message or the first fault found, the order of the
 * tests deciding which fault is reported.
 */
#include "message/InputEventKind.h"

#include "message/MidiStatus.h"

#include <algorithm>

namespace {

bool allDataBytes(std::span<const std::uint8_t> bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), MidiStatus::isDataByte);
}

}  // namespace

InputEventKind classifyInputEvent(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t size = bytes.size();
    if (size == 0) {
        return InputEventKind::Empty;
    }
    const std::uint8_t status = bytes[0];
    if (!MidiStatus::isStatusByte(status)) {
        return InputEventKind::NoStatusByte;
    }
    if (!MidiStatus::isDefined(status)) {
        return InputEventKind::UndefinedStatus;
    }
    if (status == MidiStatus::SystemExclusive) {
        if (size < 2 || bytes[size - 1] != MidiStatus::EndOfExclusive) {
            return InputEventKind::UnfinishedExclusive;
        }
        // F0 F7 alone passes: the span between them is empty, and an empty span counts as all data
        // bytes.
        return allDataBytes(bytes.subspan(1, size - 2)) ? InputEventKind::SystemExclusive
                                                        : InputEventKind::DataByteOutOfRange;
    }
    // Must come before the length tests: F7 has a short message length of 0, so it would be
    // reported as TooLong.
    if (status == MidiStatus::EndOfExclusive) {
        return InputEventKind::StrayEndOfExclusive;
    }
    const std::size_t expected = MidiStatus::shortMessageLength(status);
    // Length is judged before the data bytes: 90 80 is Truncated, while 90 3C 80 has its three
    // bytes and is DataByteOutOfRange.
    if (size < expected) {
        return InputEventKind::Truncated;
    }
    if (size > expected) {
        return InputEventKind::TooLong;
    }
    return allDataBytes(bytes.subspan(1)) ? InputEventKind::ShortMessage
                                          : InputEventKind::DataByteOutOfRange;
}
