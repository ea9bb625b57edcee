#pragma once

#include "message/MidiStatus.h"

#include <cstdint>

/// What MIDI thru does with one arriving message, by the rules of the selected channel.
enum class ThruAction : std::uint8_t {
    PassOn,      ///< sent on unchanged
    Drop,        ///< the selected channel's controllers are the program's own to set
    SelectPatch  ///< the selected channel's program change: the patch list sends it
};

/// The part of the channel state that thru decides by. The window thread publishes it whenever
/// it changes; a device thread that passes messages on itself reads it for every message.
struct ThruRules {
    bool enabled = false;  ///< whether anything passes messages on at all
    std::uint8_t channel = 0;
    bool patchListFilled = false;  ///< before, a program change passes on as it came

    /// Packed into one word, so that it is published and read whole.
    std::uint32_t packed() const {
        return (enabled ? 1u : 0u) | (patchListFilled ? 2u : 0u) |
               (static_cast<std::uint32_t>(channel & 0x0F) << 4);
    }
    static ThruRules unpacked(std::uint32_t word) {
        return {(word & 1u) != 0, static_cast<std::uint8_t>((word >> 4) & 0x0F), (word & 2u) != 0};
    }
    friend bool operator==(const ThruRules&, const ThruRules&) = default;
};

/// The thru rule for a message with this status byte.
constexpr ThruAction thruAction(std::uint8_t status, std::uint8_t channel, bool patchListFilled) {
    if (!MidiStatus::isChannelMessage(status) || MidiStatus::channelOf(status) != channel) {
        return ThruAction::PassOn;  // other channels and system messages always pass
    }
    switch (MidiStatus::kindOf(status)) {
        case MidiStatus::ControlChange:
            return ThruAction::Drop;
        case MidiStatus::ProgramChange:
            // No entry to select yet: passed on as it came rather than lost.
            return patchListFilled ? ThruAction::SelectPatch : ThruAction::PassOn;
        default:
            return ThruAction::PassOn;
    }
}
