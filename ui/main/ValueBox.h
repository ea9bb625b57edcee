#pragma once

#include <QLabel>

/// A value box of the channel controls: a label with a white background, a single-line border
/// and its number centred in black. It draws the two colours itself, as a pair, so that no theme
/// or palette can give it a text colour that vanishes on its background.
class ValueBox : public QLabel {
    Q_OBJECT

public:
    static constexpr QRgb Background = 0xFFFFFFFF;
    static constexpr QRgb Foreground = 0xFF000000;

    ValueBox(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
