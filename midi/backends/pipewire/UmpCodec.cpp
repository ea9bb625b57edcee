/*
 * Converts a MIDI 1.0 byte stream to packet words and back, holding unfinished messages in members
 * so that input may be split across calls. Going out, take() builds short messages itself and
 * leaves system exclusive packets to flushExclusive(). Coming in, shortMessage() unpacks a single
 * word, while takeExclusive() gathers the bytes of data packets through append(). Each object must
 * therefore see one stream, in order.
 */
#include "UmpCodec.h"

#include "message/MidiStatus.h"

namespace Ump {

namespace {

constexpr std::uint32_t SystemType = 0x1;
constexpr std::uint32_t ChannelVoiceType = 0x2;
constexpr std::uint32_t DataType = 0x3;

// The status of a 7-bit data packet: where in its system exclusive it stands.
constexpr std::uint8_t ExclusiveComplete = 0x0;
constexpr std::uint8_t ExclusiveStart = 0x1;
constexpr std::uint8_t ExclusiveContinue = 0x2;
constexpr std::uint8_t ExclusiveEnd = 0x3;
constexpr std::size_t ExclusiveBytesPerPacket = 6;

// The group bits, 24 to 27, stay zero. Note on 0x90, 60, 100 with type 2 gives 0x20903C64.
constexpr std::uint32_t shortPacket(std::uint32_t type, std::uint8_t status, std::uint8_t first,
                                    std::uint8_t second) {
    return (type << 28) | (std::uint32_t{status} << 16) | (std::uint32_t{first} << 8) | second;
}

}  // namespace

void Encoder::reset() noexcept {
    m_status = 0;
    m_have = 0;
    m_inExclusive = false;
    m_exclusiveStarted = false;
    m_exclusiveHave = 0;
}

// Packs the held bytes, zero-padded; the status depends on whether the message ends here and
// whether a packet of it went out before. F0, 01 to 07, F7 gives 0x30160102 0x03040506 (start, six
// bytes), then 0x30310700 0x00000000 (end, one byte). F0 F7 gives a complete packet with count 0.
std::size_t Encoder::flushExclusive(bool ends, std::array<std::uint32_t, 2>& packet) noexcept {
    std::uint8_t status = 0;
    if (ends) {
        status = m_exclusiveStarted ? ExclusiveEnd : ExclusiveComplete;
    } else {
        status = m_exclusiveStarted ? ExclusiveContinue : ExclusiveStart;
    }
    std::array<std::uint8_t, ExclusiveBytesPerPacket> bytes{};
    for (std::size_t i = 0; i < m_exclusiveHave; ++i) {
        bytes[i] = m_exclusive[i];
    }
    packet[0] = (DataType << 28) | (std::uint32_t{status} << 20) |
                (static_cast<std::uint32_t>(m_exclusiveHave) << 16) |
                (std::uint32_t{bytes[0]} << 8) | bytes[1];
    packet[1] = (std::uint32_t{bytes[2]} << 24) | (std::uint32_t{bytes[3]} << 16) |
                (std::uint32_t{bytes[4]} << 8) | bytes[5];
    m_exclusiveStarted = !ends;
    m_exclusiveHave = 0;
    return 2;
}

std::size_t Encoder::take(std::uint8_t byte, std::array<std::uint32_t, 2>& packet) noexcept {
    using namespace MidiStatus;
    if (byte >= TimingClock) {
        // Real time comes between the bytes of anything else and leaves it as it was.
        if (!isDefined(byte)) {
            return 0;
        }
        packet[0] = shortPacket(SystemType, byte, 0, 0);
        return 1;
    }
    if (m_inExclusive) {
        if (isDataByte(byte)) {
            // Six wait until the seventh says whether the packet ends the message.
            if (m_exclusiveHave == ExclusiveBytesPerPacket) {
                const std::size_t words = flushExclusive(false, packet);
                // flushExclusive() has emptied the buffer, so this byte lands at index 0.
                m_exclusive[m_exclusiveHave++] = byte;
                return words;
            }
            m_exclusive[m_exclusiveHave++] = byte;
            return 0;
        }
        m_inExclusive = false;
        if (byte == EndOfExclusive) {
            return flushExclusive(true, packet);
        }
        // Any other status ends it unfinished: what went out of it stays unfinished.
        m_exclusiveStarted = false;
        m_exclusiveHave = 0;
    }
    // A status that has just interrupted a system exclusive falls through to here and is handled
    // as a new message.
    if (byte == SystemExclusive) {
        // Cancels running status: data bytes after the end of this message are dropped until a new
        // status comes.
        m_status = 0;
        m_inExclusive = true;
        m_exclusiveStarted = false;
        m_exclusiveHave = 0;
        return 0;
    }
    if (isStatusByte(byte)) {
        m_have = 0;
        const std::size_t length = shortMessageLength(byte);
        if (length == 0) {
            m_status = 0;  // undefined, or a stray end of exclusive
            return 0;
        }
        m_status = byte;
        if (length == 1) {
            packet[0] = shortPacket(SystemType, byte, 0, 0);
            m_status = 0;
            return 1;
        }
        return 0;
    }
    if (m_status == 0) {
        return 0;  // a data byte with nothing to belong to
    }
    m_data[m_have++] = byte;
    // The length counts the status byte, hence the + 1: a note on waits after its first data byte
    // (2 < 3) and goes out after its second.
    if (m_have + 1 < shortMessageLength(m_status)) {
        return 0;
    }
    const bool channel = isChannelMessage(m_status);
    // m_data[1] may still hold a byte of an earlier message, so a message with one data byte puts
    // 0 there.
    packet[0] = shortPacket(channel ? ChannelVoiceType : SystemType, m_status, m_data[0],
                            m_have > 1 ? m_data[1] : 0);
    // The status is kept for channel messages, so 90 3C 64 40 64 gives two note ons.
    m_have = 0;
    if (!channel) {
        m_status = 0;  // only channel messages run on
    }
    return 1;
}

// The returned span points into m_short, which the next short message overwrites.
std::span<const std::uint8_t> Decoder::shortMessage(std::uint32_t word) noexcept {
    using namespace MidiStatus;
    const auto status = static_cast<std::uint8_t>(word >> 16);
    const bool channelPacket = messageType(word) == ChannelVoiceType;
    if (channelPacket != isChannelMessage(status)) {
        return {};  // a channel message in a system packet, or the other way round
    }
    std::size_t length = shortMessageLength(status);
    if (!channelPacket && (status == SystemExclusive || status == EndOfExclusive)) {
        return {};  // these only come in data packets
    }
    m_short = {status, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    if (length == 0) {
        length = 1;  // an undefined status: the input's rule says so
    }
    return {m_short.data(), length};
}

// Once the buffer is full the flag remembers the loss, so takeExclusive() can follow the message
// to its end and report it once. F0 and F7 count towards the limit too.
void Decoder::append(std::uint8_t byte) noexcept {
    if (m_exclusiveSize == m_exclusive.size()) {
        m_tooLarge = true;
        return;
    }
    m_exclusive[m_exclusiveSize++] = byte;
}

Decoder::Exclusive Decoder::takeExclusive(std::uint32_t first, std::uint32_t second) noexcept {
    const auto status = static_cast<std::uint8_t>((first >> 20) & 0x0F);
    const std::size_t count = (first >> 16) & 0x0F;
    // Rejected before any state changes, so a system exclusive under way can still go on.
    if (count > ExclusiveBytesPerPacket || status > ExclusiveEnd) {
        return Exclusive::Malformed;
    }
    const bool starts = status == ExclusiveComplete || status == ExclusiveStart;
    // Nothing is taken from the packet yet: decodePacket() delivers the held bytes, clears the
    // state and passes the same packet in again.
    if (starts && m_inExclusive) {
        return Exclusive::CutShort;
    }
    if (!starts && !m_inExclusive) {
        return Exclusive::Malformed;  // a continuation or end with no start before it
    }
    if (starts) {
        m_inExclusive = true;
        m_tooLarge = false;
        m_exclusiveSize = 0;
        append(MidiStatus::SystemExclusive);
    }
    const std::array<std::uint8_t, ExclusiveBytesPerPacket> bytes{
        static_cast<std::uint8_t>(first >> 8),   static_cast<std::uint8_t>(first),
        static_cast<std::uint8_t>(second >> 24), static_cast<std::uint8_t>(second >> 16),
        static_cast<std::uint8_t>(second >> 8),  static_cast<std::uint8_t>(second)};
    // Bytes past count are padding: a complete packet 0x30020102 0x00000000 gives F0 01 02 F7.
    for (std::size_t i = 0; i < count; ++i) {
        append(bytes[i]);
    }
    if (status == ExclusiveStart || status == ExclusiveContinue) {
        return Exclusive::Nothing;
    }
    append(MidiStatus::EndOfExclusive);
    m_inExclusive = false;
    if (m_tooLarge) {
        m_exclusiveSize = 0;
        m_tooLarge = false;
        return Exclusive::TooLarge;
    }
    // The size stays set here because decodePacket() needs it to build the event, and clears it
    // afterwards.
    return Exclusive::Whole;
}

}  // namespace Ump
