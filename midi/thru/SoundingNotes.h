#pragma once

#include "message/MidiStatus.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

/// The notes that went out through an output and sound there still: a note on with a velocity
/// above 0 sounds until a note off or a note on with velocity 0 of the same channel and note
/// follows. A note struck twice sounds once; one release ends it.
class SoundingNotes {
public:
    static constexpr std::size_t Channels = 16;
    static constexpr std::size_t NotesPerChannel = 128;

    /// Follows one short message that went out; anything but a note is ignored.
    void sent(std::uint8_t status, std::uint8_t note, std::uint8_t velocity) {
        const std::uint8_t kind = status & 0xF0;
        if ((kind != MidiStatus::NoteOn && kind != MidiStatus::NoteOff) ||
            note >= NotesPerChannel) {
            return;
        }
        noteState(status & 0x0F, note, kind == MidiStatus::NoteOn && velocity > 0);
    }
    /// Sets one note's state as it stands on the output.
    void noteState(std::size_t channel, std::size_t note, bool sounding) {
        if (channel < Channels && note < NotesPerChannel) {
            m_sounding[channel].set(note, sounding);
        }
    }
    bool isSounding(std::size_t channel, std::size_t note) const {
        return channel < Channels && note < NotesPerChannel && m_sounding[channel].test(note);
    }
    bool empty() const {
        for (const auto& channel : m_sounding) {
            if (channel.any()) {
                return false;
            }
        }
        return true;
    }
    /// Calls release(channel, note) for every sounding note, channel by channel and note by
    /// note, and forgets them first: a release that sends anew (a failing output reports) never
    /// sees a note twice.
    template <typename Release>
    void releaseAll(Release release) {
        const auto sounding = m_sounding;
        m_sounding = {};
        for (std::size_t c = 0; c < Channels; ++c) {
            for (std::size_t n = 0; n < NotesPerChannel; ++n) {
                if (sounding[c].test(n)) {
                    release(static_cast<std::int16_t>(c), static_cast<std::int16_t>(n));
                }
            }
        }
    }

private:
    std::array<std::bitset<NotesPerChannel>, Channels> m_sounding{};
};
