#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

/// Window and control geometry is designed in twips: 15 twips to a logical pixel.
constexpr int twips(int value) { return (value + (value >= 0 ? 7 : -7)) / 15; }
constexpr QRect twipsRect(int left, int top, int width, int height) {
    return {twips(left), twips(top), twips(width), twips(height)};
}
constexpr QSize twipsSize(int width, int height) { return {twips(width), twips(height)}; }

/// A window's or control's place and size as designed, in twips.
struct TwipsGeometry {
    int left, top, width, height;
};
constexpr QRect twipsRect(const TwipsGeometry& g) {
    return twipsRect(g.left, g.top, g.width, g.height);
}

/// The windows' own font: the platform's sans-serif face at 8.25 pt, bold.
QFont windowFont();
/// The font of every control that shows text: the same face, regular.
QFont controlFont();
