#pragma once

#include <array>
#include <cstdint>

/// The program-wide performance state. Every entry starts at 0 and lives for the whole run; a
/// table entry changes only while its channel is selected.
struct ChannelState {
    static constexpr int ChannelCount = 16;

    std::int16_t CurrentChannel = 0;  ///< 0 to 15, shown as 1 to 16
    std::int16_t CurrentVolume = 0;   ///< velocity of keyboard notes on every channel
    std::array<std::int16_t, ChannelCount> ChannelPatch{};     ///< program last chosen
    std::array<std::int16_t, ChannelCount> ChannelPan{};       ///< pan last set
    std::array<std::int16_t, ChannelCount> ChannelBaseNote{};  ///< note key 0 plays: octave x 12
};
