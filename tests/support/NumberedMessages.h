#pragma once

// Numbered messages for floods: message i is a distinct three-byte channel message, so that the
// far end can tell order, repeats and loss; and the count a loss report gives.

#include <QRegularExpression>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

/// Which channels numbered messages use. The window's thru turns messages on channel 1 (the
/// selected one) into key and patch changes; on the others it passes them on unchanged.
enum class NumberedChannels { All, TwoToSixteen };

namespace numbered_detail {
// Note-ons first, so that the first numbers are plain notes.
inline constexpr std::array<std::uint8_t, 5> Kinds{0x90, 0x80, 0xA0, 0xB0, 0xE0};

constexpr std::uint32_t firstChannel(NumberedChannels channels) {
    return channels == NumberedChannels::All ? 0 : 1;
}
constexpr std::uint32_t channelCount(NumberedChannels channels) {
    return 16 - firstChannel(channels);
}
}  // namespace numbered_detail

/// How many distinct numbered messages there are; numbers wrap around after that.
constexpr std::uint32_t numberedRange(NumberedChannels channels = NumberedChannels::All) {
    return static_cast<std::uint32_t>(numbered_detail::Kinds.size()) *
           numbered_detail::channelCount(channels) * 16384;
}

/// Message number i (modulo numberedRange): the low 14 bits in the data bytes, the rest in the
/// kind and channel.
constexpr std::array<std::uint8_t, 3> numbered(std::uint32_t i,
                                               NumberedChannels channels = NumberedChannels::All) {
    using namespace numbered_detail;
    const std::uint32_t n = i % numberedRange(channels);
    const std::uint32_t high = n >> 14;
    const std::uint32_t count = channelCount(channels);
    return {
        static_cast<std::uint8_t>(Kinds[high / count] | (firstChannel(channels) + high % count)),
        static_cast<std::uint8_t>((n >> 7) & 0x7F), static_cast<std::uint8_t>(n & 0x7F)};
}

/// The number numbered() gave the message, or NotNumbered for a message it never gives.
inline constexpr std::uint32_t NotNumbered = 0xFFFFFFFF;
constexpr std::uint32_t numberOf(int status, int data1, int data2,
                                 NumberedChannels channels = NumberedChannels::All) {
    using namespace numbered_detail;
    const std::uint32_t channel = static_cast<std::uint32_t>(status & 0x0F);
    if (channel < firstChannel(channels) || data1 < 0 || data1 > 0x7F || data2 < 0 ||
        data2 > 0x7F) {
        return NotNumbered;
    }
    for (std::uint32_t kind = 0; kind < Kinds.size(); ++kind) {
        if (Kinds[kind] == (status & 0xF0)) {
            const std::uint32_t high =
                kind * channelCount(channels) + channel - firstChannel(channels);
            return (high << 14) | (static_cast<std::uint32_t>(data1) << 7) |
                   static_cast<std::uint32_t>(data2);
        }
    }
    return NotNumbered;
}

/// The number of messages a loss report ("12 MIDI messages from ... were lost") gives; 0 for
/// any other text.
inline std::uint64_t lostCountIn(const QString& text) {
    static const QRegularExpression count(QStringLiteral("(\\d+) MIDI message"));
    const auto match = count.match(text);
    return match.hasMatch() ? match.captured(1).toULongLong() : 0;
}

/// Judges what came of sending numbers 0 to sent - 1 through a ring of room for unbroken
/// messages, more than it holds at once: the first unbroken arrived one after the other, what
/// arrived after them came in order with none twice, and the loss report's count is exactly the
/// number that never came. Returns what was wrong, or an empty text.
inline QString judgeOverflow(const std::vector<std::uint32_t>& arrived, std::uint32_t sent,
                             std::uint32_t unbroken, std::uint64_t reported) {
    for (std::uint32_t i = 0; i < unbroken; ++i) {
        if (i >= arrived.size() || arrived[i] != i) {
            return QStringLiteral("message %1 of the first %2 is %3 (of %4 arrived)")
                .arg(i)
                .arg(unbroken)
                .arg(i < arrived.size() ? QString::number(arrived[i]) : QStringLiteral("missing"))
                .arg(arrived.size());
        }
    }
    for (std::size_t i = 1; i < arrived.size(); ++i) {
        if (arrived[i] <= arrived[i - 1] || arrived[i] >= sent) {
            return QStringLiteral("message %1 arrived after %2")
                .arg(arrived[i])
                .arg(arrived[i - 1]);
        }
    }
    const std::uint64_t missing = sent - arrived.size();
    if (reported != missing) {
        return QStringLiteral("%1 of %2 arrived, %3 never came, and the report says %4 lost")
            .arg(arrived.size())
            .arg(sent)
            .arg(missing)
            .arg(reported);
    }
    return {};
}
