/*
 * Translates between ALSA sequencer events and MIDI byte messages, in both directions. Decoding
 * keeps state: decode() starts a new output list, first hands on a half-collected system exclusive
 * if the event cuts it short, then addEvent() picks a helper by event type, which appends to the
 * list. The spans in that list point into the codec's own buffers, so the next decode() or flush()
 * makes them stale. Encoding keeps no state: encode() classifies the bytes and fills the event as
 * an exclusive, a channel message or a system message.
 */
#include "AlsaEventCodec.h"

#include "message/InputEventKind.h"
#include "message/MidiStatus.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace {

// A value as a data byte: a value above 127 stays one, so that the message is judged malformed;
// one that no byte holds becomes 0xFF, as much out of range.
int dataByte(long value) {
    return value >= 0 && value <= 0xFF ? static_cast<int>(value) : 0xFF;
}

// A 14-bit value as its low and high data bytes.
std::pair<int, int> fourteenBits(long value) {
    // Both bytes are spoilt together, so neither half of a number that does not fit can pass for a
    // real one.
    if (value < 0 || value > 0x3FFF) {
        return {0xFF, 0xFF};
    }
    // For example, 10000 gives low 16 and high 78, as 78 * 128 + 16 = 10000.
    return {static_cast<int>(value & 0x7F), static_cast<int>(value >> 7)};
}

struct RealTimeMessage {
    snd_seq_event_type_t type;
    std::uint8_t status;
};

// Read both ways: by event type when decoding, by status byte when encoding. Each type and each
// status may therefore stand here only once.
constexpr std::array<RealTimeMessage, 6> RealTimeMessages{{
    {SND_SEQ_EVENT_CLOCK, MidiStatus::TimingClock},
    {SND_SEQ_EVENT_START, MidiStatus::Start},
    {SND_SEQ_EVENT_CONTINUE, MidiStatus::Continue},
    {SND_SEQ_EVENT_STOP, MidiStatus::Stop},
    {SND_SEQ_EVENT_SENSING, MidiStatus::ActiveSensing},
    {SND_SEQ_EVENT_RESET, MidiStatus::SystemReset},
}};

// The status byte of a real-time event, 0 for any other event.
std::uint8_t realTimeStatus(snd_seq_event_type_t type) {
    for (const RealTimeMessage& message : RealTimeMessages) {
        if (message.type == type) {
            return message.status;
        }
    }
    // 0 can mean "none" because a MIDI status byte has its top bit set.
    return 0;
}

// The event of a real-time status byte, none for any other status.
std::optional<snd_seq_event_type_t> realTimeType(std::uint8_t status) {
    for (const RealTimeMessage& message : RealTimeMessages) {
        if (message.status == status) {
            return message.type;
        }
    }
    return std::nullopt;
}

bool isRealTime(snd_seq_event_type_t type) {
    return realTimeStatus(type) != 0;
}

// The events that stand for MIDI bytes. A note with a length is left out: its release would
// never come.
bool carriesMidi(snd_seq_event_type_t type) {
    // A type added here needs a case in addEvent() too. Without one, the event would cut a system
    // exclusive short and yet add no message of its own.
    switch (type) {
        case SND_SEQ_EVENT_NOTEOFF:
        case SND_SEQ_EVENT_NOTEON:
        case SND_SEQ_EVENT_KEYPRESS:
        case SND_SEQ_EVENT_CONTROLLER:
        case SND_SEQ_EVENT_PGMCHANGE:
        case SND_SEQ_EVENT_CHANPRESS:
        case SND_SEQ_EVENT_PITCHBEND:
        case SND_SEQ_EVENT_CONTROL14:
        case SND_SEQ_EVENT_NONREGPARAM:
        case SND_SEQ_EVENT_REGPARAM:
        case SND_SEQ_EVENT_SONGPOS:
        case SND_SEQ_EVENT_SONGSEL:
        case SND_SEQ_EVENT_QFRAME:
        case SND_SEQ_EVENT_TUNE_REQUEST:
        case SND_SEQ_EVENT_SYSEX:
            return true;
        default:
            return isRealTime(type);
    }
}

void setFixed(snd_seq_event_t* event, snd_seq_event_type_t type) {
    event->type = type;
    // Only the length bits change, the other flags stay. Fixed length means that the data sits in
    // the event itself.
    event->flags = static_cast<unsigned char>((event->flags & ~SND_SEQ_EVENT_LENGTH_MASK) |
                                              SND_SEQ_EVENT_LENGTH_FIXED);
}

// A channel above 16 has no status byte: the message is spoilt by a data byte out of range.
int channelStatus(std::uint8_t kind, unsigned int channel) {
    return kind | static_cast<int>(channel & 0x0F);
}

int firstData(unsigned int channel, long value) {
    // The fault goes into the first data byte because program change and channel pressure have no
    // second one. Channels count from 0 here: note 60 on channel 16 gets the status of channel 0,
    // but 0xFF in place of 60.
    return channel > 0x0F ? 0xFF : dataByte(value);
}

// A system exclusive points at the caller's bytes.
void setExclusive(snd_seq_event_t* event, AlsaEventCodec::Bytes bytes) {
    event->type = SND_SEQ_EVENT_SYSEX;
    event->flags = static_cast<unsigned char>((event->flags & ~SND_SEQ_EVENT_LENGTH_MASK) |
                                              SND_SEQ_EVENT_LENGTH_VARIABLE);
    event->data.ext.len = static_cast<unsigned int>(bytes.size());
    // The event's pointer is not const, hence the cast; nothing here writes through it. The caller
    // must keep the bytes alive and unchanged for as long as the event is in use.
    event->data.ext.ptr = const_cast<std::uint8_t*>(bytes.data());
}

void setNote(snd_seq_event_t* event, std::uint8_t kind, unsigned char channel, int data1,
             int data2) {
    // Whatever is neither note off nor note on becomes key pressure, so the caller must pass one
    // of these three kinds only. The pressure travels in the velocity field.
    setFixed(event, kind == MidiStatus::NoteOff  ? SND_SEQ_EVENT_NOTEOFF
                    : kind == MidiStatus::NoteOn ? SND_SEQ_EVENT_NOTEON
                                                 : SND_SEQ_EVENT_KEYPRESS);
    snd_seq_ev_note_t& note = event->data.note;
    note.channel = channel;
    note.note = static_cast<unsigned char>(data1);
    note.velocity = static_cast<unsigned char>(data2);
}

// A channel message, known to be well formed.
bool encodeChannel(std::uint8_t status, int data1, int data2, snd_seq_event_t* event) {
    const auto channel = static_cast<unsigned char>(MidiStatus::channelOf(status));
    const std::uint8_t kind = MidiStatus::kindOf(status);
    // This lies in the same union as the note that setNote() fills; a case may write one of the
    // two, not both.
    snd_seq_ev_ctrl_t& control = event->data.control;
    switch (kind) {
        case MidiStatus::NoteOff:
        case MidiStatus::NoteOn:
        case MidiStatus::PolyPressure:
            setNote(event, kind, channel, data1, data2);
            return true;
        case MidiStatus::ControlChange:
            setFixed(event, SND_SEQ_EVENT_CONTROLLER);
            control.channel = channel;
            control.param = static_cast<unsigned int>(data1);
            control.value = data2;
            return true;
        case MidiStatus::ProgramChange:
        case MidiStatus::ChannelPressure:
            setFixed(event, kind == MidiStatus::ProgramChange ? SND_SEQ_EVENT_PGMCHANGE
                                                              : SND_SEQ_EVENT_CHANPRESS);
            control.channel = channel;
            // These messages have a single data byte, which ALSA keeps in value; param stays 0
            // from the clearing in encode().
            control.value = data1;
            return true;
        case MidiStatus::PitchBend:
            setFixed(event, SND_SEQ_EVENT_PITCHBEND);
            control.channel = channel;
            // ALSA counts pitch bend from the centre, MIDI from the bottom. Data bytes 0 and 64
            // make 8192, which becomes 0; 0 and 0 give -8192, 127 and 127 give 8191.
            control.value = (data2 << 7 | data1) - 0x2000;
            return true;
        default:
            return false;
    }
}

// A system common or real-time message, known to be well formed.
bool encodeSystem(std::uint8_t status, int data1, int data2, snd_seq_event_t* event) {
    snd_seq_ev_ctrl_t& control = event->data.control;
    switch (status) {
        case MidiStatus::TimeCodeQuarterFrame:
            setFixed(event, SND_SEQ_EVENT_QFRAME);
            control.value = data1;
            return true;
        case MidiStatus::SongPosition:
            setFixed(event, SND_SEQ_EVENT_SONGPOS);
            // Low byte first on the wire, and no centre to subtract: 16 and 2 give 2 * 128 + 16 =
            // 272.
            control.value = data2 << 7 | data1;
            return true;
        case MidiStatus::SongSelect:
            setFixed(event, SND_SEQ_EVENT_SONGSEL);
            control.value = data1;
            return true;
        case MidiStatus::TuneRequest:
            setFixed(event, SND_SEQ_EVENT_TUNE_REQUEST);
            return true;
        default:
            break;
    }
    // What is left can only be a real-time status. One that the table lacks returns false, with
    // the event still cleared.
    const std::optional<snd_seq_event_type_t> type = realTimeType(status);
    if (!type) {
        return false;
    }
    setFixed(event, *type);
    return true;
}

}  // namespace

AlsaEventCodec::AlsaEventCodec(std::size_t maxExclusive) : m_maxExclusive(maxExclusive) {
    // Reserved once, so that putting one together does not allocate on the MIDI thread.
    m_exclusive.reserve(m_maxExclusive);
    // The two buffers trade places in handOnPending(), so both need the full room.
    m_cutShort.reserve(m_maxExclusive);
}

void AlsaEventCodec::handOnPending() {
    if (!m_collecting) {
        return;
    }
    m_collecting = false;
    // The swap keeps the unfinished bytes in place for the span handed on, while m_exclusive is
    // free to collect a new message in the same call.
    m_cutShort.swap(m_exclusive);
    m_exclusive.clear();
    // One call adds five entries at most: the exclusive cut short and the four messages of a
    // parameter. A helper that adds more must enlarge m_out and m_short.
    m_out[m_outCount++] = Bytes(m_cutShort);
}

void AlsaEventCodec::addShort(std::initializer_list<int> bytes) {
    auto& message = m_short[m_shortCount];
    std::size_t size = 0;
    for (int byte : bytes) {
        // Takes three bytes at most. The callers have brought each value into 0 to 255 already, so
        // the cast cuts nothing off and a value out of range stays visible.
        message[size++] = static_cast<std::uint8_t>(byte);
    }
    m_shortSizes[m_shortCount] = static_cast<std::uint8_t>(size);
    m_out[m_outCount++] = Bytes(message.data(), size);
    ++m_shortCount;
}

void AlsaEventCodec::addExclusivePiece(Bytes piece) {
    if (piece.empty()) {
        return;
    }
    // A piece that starts with F0 begins a message, and any other continues the one being
    // collected. An F0 further inside a piece is not looked for.
    if (piece.front() == MidiStatus::SystemExclusive) {
        handOnPending();  // a new one begins: the one before never ended
        m_exclusive.clear();
        m_collecting = true;
    } else if (!m_collecting) {
        // The rest of one whose beginning never came (or came before the input opened): handed
        // on as it stands, for the input's rule to judge.
        m_cutShort.assign(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             piece.size(), m_maxExclusive)));
        m_out[m_outCount++] = Bytes(m_cutShort);
        return;
    }
    // Cannot wrap below zero, as m_exclusive never grows past the limit. With a limit of 10 and 8
    // bytes kept, a piece of 5 adds 2, and later pieces add none.
    const std::size_t room = m_maxExclusive - m_exclusive.size();
    m_exclusive.insert(m_exclusive.end(), piece.begin(),
                       piece.begin() + static_cast<std::ptrdiff_t>(std::min(piece.size(), room)));
    // Looks at the piece, not at what was kept: past the limit the F7 is not stored, and
    // collecting would otherwise go on after the message has ended.
    if (piece.back() == MidiStatus::EndOfExclusive) {
        // Whole, or, past the limit, without its end: what is kept cannot end with F7 then.
        m_collecting = false;
        // m_exclusive must not be cleared here, since the span points into it; the next decode()
        // does that.
        m_out[m_outCount++] = Bytes(m_exclusive);
    }
}

std::span<const AlsaEventCodec::Bytes> AlsaEventCodec::flush() {
    m_outCount = 0;
    m_shortCount = 0;
    // Gives an empty list when nothing is being collected. Pieces that still come for the flushed
    // message are then treated as ones without a beginning.
    handOnPending();
    return {m_out.data(), m_outCount};
}

std::span<const AlsaEventCodec::Bytes> AlsaEventCodec::decode(const snd_seq_event_t& event) {
    m_outCount = 0;
    m_shortCount = 0;
    // While collecting, m_exclusive holds the earlier pieces and must survive from call to call.
    if (!m_collecting) {
        m_exclusive.clear();  // handed on by the call before
    }
    const auto type = static_cast<snd_seq_event_type_t>(event.type);
    // Returns before anything is handed on, so an announcement between two pieces leaves the
    // collecting undisturbed.
    if (!carriesMidi(type)) {
        return {};
    }
    // With F0 7E collected, a clock event gives just F8, and a later 01 F7 completes F0 7E 01 F7.
    // A note in place of the clock gives F0 7E, then the note, and 01 F7 later goes out by itself.
    // Exclusive events are left out because addExclusivePiece() decides whether they continue or
    // begin a message.
    if (type != SND_SEQ_EVENT_SYSEX && !isRealTime(type)) {
        handOnPending();
    }
    addEvent(event, type);
    return {m_out.data(), m_outCount};
}

void AlsaEventCodec::addEvent(const snd_seq_event_t& event, snd_seq_event_type_t type) {
    // The event's data is a union: the type alone tells which member holds something, so each case
    // must read the one that belongs to it.
    switch (type) {
        case SND_SEQ_EVENT_NOTEOFF:
        case SND_SEQ_EVENT_NOTEON:
        case SND_SEQ_EVENT_KEYPRESS:
            addNote(type, event.data.note);
            break;
        case SND_SEQ_EVENT_CONTROLLER:
        case SND_SEQ_EVENT_CONTROL14:
            addController(type, event.data.control);
            break;
        case SND_SEQ_EVENT_NONREGPARAM:
        case SND_SEQ_EVENT_REGPARAM:
            addParameter(type == SND_SEQ_EVENT_REGPARAM, event.data.control);
            break;
        case SND_SEQ_EVENT_PGMCHANGE:
        case SND_SEQ_EVENT_CHANPRESS:
        case SND_SEQ_EVENT_PITCHBEND:
            addChannelValue(type, event.data.control);
            break;
        case SND_SEQ_EVENT_SONGPOS:
        case SND_SEQ_EVENT_SONGSEL:
        case SND_SEQ_EVENT_QFRAME:
        case SND_SEQ_EVENT_TUNE_REQUEST:
            addSystemCommon(type, event.data.control);
            break;
        case SND_SEQ_EVENT_SYSEX:
            addExclusiveEvent(event);
            break;
        default:
            if (const std::uint8_t status = realTimeStatus(type)) {
                addShort({status});
            }
            break;
    }
}

void AlsaEventCodec::addNote(snd_seq_event_type_t type, const snd_seq_ev_note_t& note) {
    const std::uint8_t kind = type == SND_SEQ_EVENT_NOTEOFF  ? MidiStatus::NoteOff
                              : type == SND_SEQ_EVENT_NOTEON ? MidiStatus::NoteOn
                                                             : MidiStatus::PolyPressure;
    // Note 60 with velocity 100 on channel 2 becomes 92 3C 64 in hex.
    addShort({channelStatus(kind, note.channel), firstData(note.channel, note.note),
              dataByte(note.velocity)});
}

// A 14-bit controller of the first 32 goes as itself and its fine partner 32 above; any other
// as one controller.
void AlsaEventCodec::addController(snd_seq_event_type_t type, const snd_seq_ev_ctrl_t& control) {
    const int status = channelStatus(MidiStatus::ControlChange, control.channel);
    if (type == SND_SEQ_EVENT_CONTROL14 && control.param < 32) {
        const auto [low, high] = fourteenBits(control.value);
        // Coarse before fine, as a receiver may reset the fine value when a coarse one arrives.
        // Controller 7 with value 1000 goes out as controller 7 with 7, then controller 39 with
        // 104.
        addShort({status, firstData(control.channel, control.param), high});
        addShort({status,
                  firstData(control.channel, control.param + MidiController::FinePartnerOffset),
                  low});
        return;
    }
    // A 14-bit event for controller 32 or above also ends here; a value over 127 then makes the
    // message malformed.
    addShort({status, firstData(control.channel, control.param), dataByte(control.value)});
}

// The parameter number's two controllers, then the data entry's two.
void AlsaEventCodec::addParameter(bool registered, const snd_seq_ev_ctrl_t& control) {
    const auto [paramLow, paramHigh] = fourteenBits(control.param);
    const auto [low, high] = fourteenBits(control.value);
    const int status = channelStatus(MidiStatus::ControlChange, control.channel);
    addShort({status,
              firstData(control.channel, registered ? MidiController::RegisteredParameter
                                                    : MidiController::NonRegisteredParameter),
              paramHigh});
    addShort({status,
              registered ? MidiController::RegisteredParameterFine
                         : MidiController::NonRegisteredParameterFine,
              paramLow});
    // The data entry applies to the parameter selected last, so it must follow the two number
    // messages. A value of 8192 is sent as 64, then 0.
    addShort({status, MidiController::DataEntry, high});
    addShort({status, MidiController::DataEntryFine, low});
}

// Program change, channel pressure and pitch bend.
void AlsaEventCodec::addChannelValue(snd_seq_event_type_t type, const snd_seq_ev_ctrl_t& control) {
    if (type == SND_SEQ_EVENT_PITCHBEND) {
        // Undoes the centring of encodeChannel(): -8192 becomes 0, and 0 becomes 8192, sent as 0
        // and 64. A bend of 8192 makes 16384, which no longer fits, so both data bytes become
        // 0xFF.
        const auto [low, high] = fourteenBits(static_cast<long>(control.value) + 0x2000);
        addShort({channelStatus(MidiStatus::PitchBend, control.channel),
                  firstData(control.channel, low), high});
        return;
    }
    const std::uint8_t kind =
        type == SND_SEQ_EVENT_PGMCHANGE ? MidiStatus::ProgramChange : MidiStatus::ChannelPressure;
    addShort({channelStatus(kind, control.channel), firstData(control.channel, control.value)});
}

void AlsaEventCodec::addSystemCommon(snd_seq_event_type_t type, const snd_seq_ev_ctrl_t& control) {
    switch (type) {
        case SND_SEQ_EVENT_SONGPOS: {
            // The reverse of encodeSystem(): 272 becomes low 16 and high 2. System messages have
            // no channel, so the event's channel field is not read.
            const auto [low, high] = fourteenBits(control.value);
            addShort({MidiStatus::SongPosition, low, high});
            break;
        }
        case SND_SEQ_EVENT_QFRAME:
            addShort({MidiStatus::TimeCodeQuarterFrame, dataByte(control.value)});
            break;
        case SND_SEQ_EVENT_SONGSEL:
            addShort({MidiStatus::SongSelect, dataByte(control.value)});
            break;
        case SND_SEQ_EVENT_TUNE_REQUEST:
            addShort({MidiStatus::TuneRequest});
            break;
        default:
            break;
    }
}

// A piece of a system exclusive, where the event holds one.
void AlsaEventCodec::addExclusiveEvent(const snd_seq_event_t& event) {
    // Only a variable-length event has a pointer and a length in its data; in another, the same
    // bytes mean something else. An event without them adds nothing and leaves the collecting as
    // it was.
    if ((event.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE &&
        event.data.ext.ptr) {
        // The span looks into the event, but addExclusivePiece() copies what it keeps, so the
        // event need not outlive the call.
        addExclusivePiece(
            Bytes(static_cast<const std::uint8_t*>(event.data.ext.ptr), event.data.ext.len));
    }
}

bool AlsaEventCodec::encode(Bytes bytes, snd_seq_event_t* event) {
    *event = snd_seq_event_t{};
    // The range and length checks rest on this: the encoders below narrow the data bytes without
    // looking at them again.
    const InputEventKind kind = classifyInputEvent(bytes);
    if (kind == InputEventKind::SystemExclusive) {
        setExclusive(event, bytes);
        return true;
    }
    if (kind != InputEventKind::ShortMessage) {
        return false;
    }
    const std::uint8_t status = bytes[0];
    // A data byte that the message does not have counts as 0, and the encoder for its status does
    // not use it.
    const int data1 = bytes.size() > 1 ? bytes[1] : 0;
    const int data2 = bytes.size() > 2 ? bytes[2] : 0;
    if (MidiStatus::isChannelMessage(status)) {
        return encodeChannel(status, data1, data2, event);
    }
    return encodeSystem(status, data1, data2, event);
}
