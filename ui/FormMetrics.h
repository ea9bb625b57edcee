#pragma once

#include <QAnyStringView>
#include <QFont>
#include <QRect>
#include <QSize>
#include <QWidget>

/// Window and control geometry is designed in twips: 15 twips to a logical pixel.
constexpr int TwipsPerPixel = 15;

/// A length designed in twips, in whole logical pixels (rounded to the nearest).
constexpr int pixels(int twips) {
    return (twips + (twips >= 0 ? TwipsPerPixel / 2 : -(TwipsPerPixel / 2))) / TwipsPerPixel;
}
/// A length in logical pixels, in twips.
constexpr int twips(int pixelLength) {
    return pixelLength * TwipsPerPixel;
}

/// A window's or control's place and size as designed, in twips.
struct TwipsGeometry {
    int left, top, width, height;
};
/// The place and size in logical pixels.
constexpr QRect pixelRect(const TwipsGeometry& g) {
    return {pixels(g.left), pixels(g.top), pixels(g.width), pixels(g.height)};
}
/// A size designed in twips, in logical pixels.
constexpr QSize pixelSize(int widthTwips, int heightTwips) {
    return {pixels(widthTwips), pixels(heightTwips)};
}

/// The windows' own font: the platform's sans-serif face at 8.25 pt, bold.
QFont windowFont();
/// The font of every control that shows text: the same face, regular.
QFont controlFont();

/// Gives a control its design name and the controls' font, and puts it where the design has it
/// inside its parent. Returns the control, so that it can be made, placed and kept in one line.
void placeControl(QWidget* control, QAnyStringView name, const TwipsGeometry& g);
template <typename Control>
Control* place(Control* control, QAnyStringView name, const TwipsGeometry& g) {
    placeControl(control, name, g);
    return control;
}
