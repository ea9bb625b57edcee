/*
 * Paints a label entirely by hand, background first, then border, then text, and mirrors its two
 * fixed colours in the palette.
 */
#include "main/ValueBox.h"

#include <QPainter>

ValueBox::ValueBox(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setAlignment(Qt::AlignCenter);
    // Qt then skips erasing the background, so paintEvent must cover the whole rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // What reads the palette (an accessibility tool, a style's own hint) finds the same pair.
    QPalette palette = this->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, QColor::fromRgb(Background));
        palette.setColor(group, QPalette::WindowText, QColor::fromRgb(Foreground));
    }
    setPalette(palette);
}

void ValueBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = rect();
    painter.fillRect(area, QColor::fromRgb(Background));
    painter.setPen(QColor::fromRgb(Foreground));
    // A one-pixel outline reaches one pixel past the given size, so a 40 x 20 box is drawn as 39 x
    // 19.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    painter.setFont(font());
    painter.drawText(area.adjusted(1, 1, -1, -1), static_cast<int>(alignment()), text());
}
