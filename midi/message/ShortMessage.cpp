/*
 * Makes safe MIDI values out of wider or freer input: 16-bit fields become wire bytes, and typed
 * text becomes a number. Text passes a strict character check before conversion, and
 * wholeNumberFromText then fits the result into 16 bits.
 */
#include "message/ShortMessage.h"

#include "message/MidiStatus.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>

WireBytes wireBytes(std::int16_t status, std::int16_t data1, std::int16_t data2) {
    WireBytes wire;
    wire.size = MidiStatus::shortMessageLength(status);
    if (wire.size == 0) {
        return wire;
    }
    auto dataByte = [](std::int16_t value) {
        return static_cast<std::uint8_t>(std::clamp<int>(value, 0, 127));
    };
    // The status is known to lie in 0x80 to 0xFF here, so the cast loses nothing. All three bytes
    // are filled whatever the length; only the first wire.size count, two for a program change.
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
        // A second point or a sign past the first character also ends here, so "1.2.3" and "1-2"
        // are no numbers, while "-.5" and "5." are.
        return std::nullopt;
    }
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
    const double rounded = std::round(*value);
    constexpr double low = std::numeric_limits<std::int16_t>::min();
    constexpr double high = std::numeric_limits<std::int16_t>::max();
    // Clamping must happen while the value is still a double, because converting one outside the
    // 16-bit range is undefined. 40000 gives 32767, as does positive infinity, and -2.5 gives -3.
    return static_cast<std::int16_t>(std::clamp(rounded, low, high));
}
