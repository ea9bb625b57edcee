#pragma once

#include <QStringView>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

/// A short message as it goes on the wire.
struct WireBytes {
    std::array<std::uint8_t, 3> bytes{};
    std::size_t size = 0;  ///< 0 when the fields make no message
};

/// Turns the 16-bit port fields into a well-formed short message: the status must start one
/// (a defined status byte, not system exclusive or its end), data bytes are clamped to 0..127 and
/// the length follows the status.
WireBytes wireBytes(std::int16_t status, std::int16_t data1, std::int16_t data2);

/// The value of text that is a plain decimal number (optional sign, digits, at most one point,
/// blanks around it), or nothing for any other text. Digits beyond a double give an infinity.
std::optional<double> plainDecimalFromText(QStringView text);

/// Reads text typed into a numeric field as a 16-bit whole number: blanks around it ignored,
/// a decimal number with optional sign and fraction rounded to nearest (halves away from zero),
/// clamped to the 16-bit range; text that is no number becomes 0.
std::int16_t wholeNumberFromText(QStringView text);
