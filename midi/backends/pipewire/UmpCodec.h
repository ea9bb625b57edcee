#pragma once

#include "backends/MidiBackend.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/// Universal MIDI Packets, as PipeWire carries MIDI from 1.4 on, turned to and from the bytes of
/// MIDI 1.0 that the rest of the program speaks: channel voice messages as MIDI 1.0 channel voice
/// packets (type 2), system common and real time as system packets (type 1), system exclusive as
/// 7-bit data packets (type 3) of up to six bytes each. Pure code: no I/O, no allocation, no
/// lock, so the process callback runs it. Words are in the machine's own byte order, as PipeWire
/// stores them.
namespace Ump {

/// The packet's message type, the high four bits of its first word.
constexpr std::uint8_t messageType(std::uint32_t firstWord) noexcept {
    return static_cast<std::uint8_t>(firstWord >> 28);
}

/// The number of 32-bit words a packet takes, by the message type in its first word.
constexpr std::size_t packetWords(std::uint32_t firstWord) noexcept {
    constexpr std::array<std::uint8_t, 16> Words{1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
    return Words[messageType(firstWord)];
}

/// The largest packet, in words.
inline constexpr std::size_t MaxPacketWords = 4;

/// Turns MIDI 1.0 bytes into packets of group 0. A stream may use running status; a real-time
/// byte may come anywhere, even within a system exclusive, and goes out at once. What is not
/// MIDI (a data byte with no status before it, an undefined status, a message cut short by the
/// next status) makes no packet.
class Encoder {
public:
    /// Encodes the bytes, calling write(std::span<const std::uint32_t> packet) for each packet in
    /// order; write returns false when there is no room for it, and then encoding stops there
    /// (the rest is lost, and the encoder starts afresh). Returns whether every packet found
    /// room.
    template <typename Write>
    bool encode(std::span<const std::uint8_t> bytes, Write write) {
        for (const std::uint8_t byte : bytes) {
            std::array<std::uint32_t, 2> packet{};
            const std::size_t words = take(byte, packet);
            if (words > 0 && !write(std::span<const std::uint32_t>(packet.data(), words))) {
                reset();
                return false;
            }
        }
        return true;
    }

    /// Forgets running status and any unfinished message.
    void reset() noexcept;

private:
    // Takes one byte; returns the words of the packet it completes (0 for none).
    std::size_t take(std::uint8_t byte, std::array<std::uint32_t, 2>& packet) noexcept;
    std::size_t flushExclusive(bool ends, std::array<std::uint32_t, 2>& packet) noexcept;

    std::uint8_t m_status = 0;  // running status, or the system common message under way
    std::array<std::uint8_t, 2> m_data{};
    std::size_t m_have = 0;  // data bytes of the message under way
    bool m_inExclusive = false;
    bool m_exclusiveStarted = false;  // a packet of this system exclusive has gone out
    std::array<std::uint8_t, 6> m_exclusive{};
    std::size_t m_exclusiveHave = 0;
};

/// Turns packets back into MIDI 1.0 events, one whole message or system exclusive each. A system
/// exclusive that comes in several packets (in one buffer or over several) is put together and
/// given whole, F0 and F7 included, up to DefaultMaxExclusiveSize bytes. Nothing is masked: the
/// input's rule judges what comes out. A packet that carries no MIDI 1.0 message (utility,
/// stream and flex data packets) gives nothing; one that is malformed (a type 1 or 2 packet whose
/// status does not belong there, a type the program does not speak such as MIDI 2.0 channel
/// voice, a data packet out of order, a packet cut short) gives an empty event, which the input
/// counts as malformed.
class Decoder {
public:
    /// The events of these words, in order: handler.event(std::span<const std::uint8_t>) for
    /// each, and handler.exclusiveTooLarge() for a system exclusive that outgrew the buffer.
    template <typename Handler>
    void decode(std::span<const std::uint32_t> words, Handler& handler) {
        while (!words.empty()) {
            const std::size_t size = packetWords(words[0]);
            if (size > words.size()) {
                handler.event({});  // cut short
                return;
            }
            decodePacket(words.first(size), handler);
            words = words.subspan(size);
        }
    }

    /// Forgets a system exclusive under way.
    void reset() noexcept {
        m_exclusiveSize = 0;
        m_inExclusive = false;
        m_tooLarge = false;
    }

private:
    template <typename Handler>
    void decodePacket(std::span<const std::uint32_t> packet, Handler& handler);
    // A short message of a type 1 or 2 packet: its bytes, or an empty span when malformed.
    std::span<const std::uint8_t> shortMessage(std::uint32_t word) noexcept;
    enum class Exclusive : std::uint8_t { Nothing, Whole, TooLarge, Malformed, CutShort };
    // Takes one 7-bit data packet; says what it finished.
    Exclusive takeExclusive(std::uint32_t first, std::uint32_t second) noexcept;
    void append(std::uint8_t byte) noexcept;

    std::array<std::uint8_t, 3> m_short{};
    std::array<std::uint8_t, DefaultMaxExclusiveSize> m_exclusive{};
    std::size_t m_exclusiveSize = 0;
    bool m_inExclusive = false;
    bool m_tooLarge = false;
};

template <typename Handler>
void Decoder::decodePacket(std::span<const std::uint32_t> packet, Handler& handler) {
    switch (messageType(packet[0])) {
        case 0x0:  // utility: no-op, jitter reduction clocks and time stamps
        case 0xD:  // flex data: tempo, lyrics and the like
        case 0xF:  // stream: endpoint discovery
            return;
        case 0x1:
        case 0x2:
            handler.event(shortMessage(packet[0]));
            return;
        case 0x3: {
            // A system exclusive interrupted by another is given as it stood, unfinished, so
            // that the input counts it; then the new one goes on.
            const std::size_t before = m_exclusiveSize;
            switch (takeExclusive(packet[0], packet[1])) {
                case Exclusive::Nothing:
                    return;
                case Exclusive::Whole:
                    handler.event(
                        std::span<const std::uint8_t>(m_exclusive.data(), m_exclusiveSize));
                    m_exclusiveSize = 0;
                    return;
                case Exclusive::TooLarge:
                    handler.exclusiveTooLarge();
                    return;
                case Exclusive::Malformed:
                    handler.event({});
                    return;
                case Exclusive::CutShort:
                    handler.event(std::span<const std::uint8_t>(m_exclusive.data(), before));
                    // The packet that cut it short starts (or is) the next one.
                    m_exclusiveSize = 0;
                    m_inExclusive = false;
                    m_tooLarge = false;
                    decodePacket(packet, handler);
                    return;
            }
            return;
        }
        default:  // MIDI 2.0 channel voice, 8-bit data, reserved types
            handler.event({});
            return;
    }
}

}  // namespace Ump
