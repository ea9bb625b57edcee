#pragma once

#include "message/SystemExclusive.h"

#include <alsa/asoundlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/// Between ALSA sequencer events and the MIDI bytes they stand for.
///
/// Decoding keeps what a client put into an event: a note number or value above 127 (or a
/// channel above 16) becomes a data byte of 0x80 or more, so that the input's rule drops the
/// message as malformed instead of passing a masked one on. A system exclusive that comes in
/// several events is put together, up to a limit, before it is handed on; one that another
/// message cuts short is handed on as it stands, unfinished. Real-time messages may come between
/// the pieces, as on the wire, and cut nothing short.
class AlsaEventCodec {
public:
    using Bytes = std::span<const std::uint8_t>;

    /// maxExclusive: the largest system exclusive (F0 and F7 counted) put together; beyond it
    /// the rest of the message is not kept, and what is handed on lacks its end.
    explicit AlsaEventCodec(std::size_t maxExclusive = DefaultMaxExclusiveSize);

    /// The MIDI events that this sequencer event completes, in order: a system exclusive that it
    /// cuts short first, then its own. Events that carry no MIDI (announcements, echoes) give
    /// none. The spans stay valid until the next call.
    std::span<const Bytes> decode(const snd_seq_event_t& event);

    /// The system exclusive being put together, handed on unfinished (its input closes).
    std::span<const Bytes> flush();

    /// Fills event (cleared, source and destination left to the caller) with one well-formed
    /// short message or system exclusive; the exclusive's bytes are not copied. False for bytes
    /// that make no MIDI event.
    static bool encode(Bytes bytes, snd_seq_event_t* event);

private:
    void handOnPending();
    void addShort(std::initializer_list<int> bytes);
    void addExclusivePiece(Bytes piece);
    void addEvent(const snd_seq_event_t& event, snd_seq_event_type_t type);
    void addNote(snd_seq_event_type_t type, const snd_seq_ev_note_t& note);
    void addController(snd_seq_event_type_t type, const snd_seq_ev_ctrl_t& control);
    void addParameter(bool registered, const snd_seq_ev_ctrl_t& control);
    void addChannelValue(snd_seq_event_type_t type, const snd_seq_ev_ctrl_t& control);
    void addSystemCommon(snd_seq_event_type_t type, const snd_seq_ev_ctrl_t& control);
    void addExclusiveEvent(const snd_seq_event_t& event);

    std::size_t m_maxExclusive;
    std::vector<std::uint8_t> m_exclusive;  // being put together
    bool m_collecting = false;
    std::vector<std::uint8_t> m_cutShort;  // handed on by the current call
    std::array<std::array<std::uint8_t, 3>, 4> m_short{};
    std::array<std::uint8_t, 4> m_shortSizes{};
    std::size_t m_shortCount = 0;
    std::array<Bytes, 6> m_out{};
    std::size_t m_outCount = 0;
};
