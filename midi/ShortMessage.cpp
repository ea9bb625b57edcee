/*
 * Turns message fields and typed text into values that fit a short MIDI message. wireBytes() asks
 * shortMessageLength() how many bytes a status calls for, then limits the data to seven bits.
 * wholeNumberFromText() rests on plainDecimalFromText(), which alone decides what text counts as a
 * number. Failure shows only in the result: size 0 for an unusable status, nullopt or 0 for
 * unreadable text.
 */
#include "ShortMessage.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>

std::size_t shortMessageLength(int status) {
    if (status < 0x80 || status > 0xFF) {
        return 0;
    }
    if (status < 0xF0) {
        const int kind = status & 0xF0;
        // The channel is masked off first: 0xC5 becomes 0xC0 and gives 2, 0x93 becomes 0x90 and
        // gives 3.
        return (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
    }
    switch (status) {
        case 0xF0:  // system exclusive is not a short message
        case 0xF7:
            return 0;
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        default:  // tune request, undefined system common, real time
            return 1;
    }
}

WireBytes wireBytes(std::int16_t status, std::int16_t data1, std::int16_t data2) {
    WireBytes wire;
    wire.size = shortMessageLength(status);
    if (wire.size == 0) {
        return wire;
    }
    auto dataByte = [](std::int16_t value) {
        // Clamped rather than masked, so 200 becomes 127 and not 72.
        return static_cast<std::uint8_t>(std::clamp<int>(value, 0, 127));
    };
    wire.bytes = {static_cast<std::uint8_t>(status), dataByte(data1), dataByte(data2)};
    return wire;
}

std::optional<double> plainDecimalFromText(QStringView text) {
    const QStringView trimmed = text.trimmed();
    // Only plain decimals count: no exponent, no hex, no inf or nan, no group separators.
    bool sawDigit = false;
    bool sawPoint = false;
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        const QChar ch = trimmed[i];
        if ((ch == u'+' || ch == u'-') && i == 0) {
            continue;
        }
        if (ch == u'.' && !sawPoint) {
            sawPoint = true;
            continue;
        }
        if (ch >= u'0' && ch <= u'9') {
            sawDigit = true;
            continue;
        }
        return std::nullopt;
    }
    // Empty text, a lone sign or a lone point gets through the loop without a digit.
    if (!sawDigit) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = trimmed.toString().toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        // Only a number too long for a double gets here: it lies beyond every range.
        return trimmed.startsWith(u'-') ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity();
    }
    return value;
}

std::int16_t wholeNumberFromText(QStringView text) {
    const std::optional<double> value = plainDecimalFromText(text);
    if (!value) {
        return 0;
    }
    // Halves round away from zero: 2.5 gives 3, -2.5 gives -3. Clamping must come before the cast,
    // which is undefined for a double out of range; 40000 and infinity both end at 32767.
    const double rounded = std::round(*value);
    constexpr double low = std::numeric_limits<std::int16_t>::min();
    constexpr double high = std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(std::clamp(rounded, low, high));
}
