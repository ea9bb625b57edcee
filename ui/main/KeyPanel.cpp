#include "KeyPanel.h"

#include <QPainter>

KeyPanel::KeyPanel(const QColor& background, QWidget* parent)
    : QWidget(parent), m_background(background) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void KeyPanel::setBevelOuter(int bevel) {
    if (bevel == m_bevelOuter) {
        return;
    }
    m_bevelOuter = bevel;
    update();
}

void KeyPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = rect();
    painter.fillRect(area, m_background);
    if (m_bevelOuter != BevelRaised) {
        // A key that is down lies flat; only a hairline keeps it apart from its neighbours.
        painter.setPen(QColor(0x80, 0x80, 0x80));
        painter.drawRect(area.adjusted(0, 0, -1, -1));
        return;
    }
    // A raised bevel: light above and to the left, shadow below and to the right.
    const QColor light = m_background.lightness() > 128 ? QColor(Qt::white) : QColor(0xA0, 0xA0, 0xA0);
    const QColor shadow(0x40, 0x40, 0x40);
    const int right = area.right();
    const int bottom = area.bottom();
    painter.setPen(light);
    painter.drawLine(0, 0, right - 1, 0);
    painter.drawLine(0, 0, 0, bottom - 1);
    painter.setPen(shadow);
    painter.drawLine(0, bottom, right, bottom);
    painter.drawLine(right, 0, right, bottom);
    painter.setPen(QColor(0x80, 0x80, 0x80));
    painter.drawLine(1, bottom - 1, right - 1, bottom - 1);
    painter.drawLine(right - 1, 1, right - 1, bottom - 1);
}
