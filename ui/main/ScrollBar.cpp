#include "ScrollBar.h"

ScrollBar::ScrollBar(QWidget* parent) : QScrollBar(Qt::Horizontal, parent) {
    // Without tracking a thumb drag moves only the position, reported as Scroll, and the value
    // follows once at release, reported as Change.
    setTracking(false);
    setFocusPolicy(Qt::StrongFocus);
    m_announcedValue = value();
    connect(this, &QAbstractSlider::sliderMoved, this, [this] { emit Scroll(); });
    connect(this, &QAbstractSlider::valueChanged, this, [this](int newValue) {
        // Qt re-announces an unchanged value when code sets it during a thumb drag.
        if (newValue == m_announcedValue) {
            return;
        }
        m_announcedValue = newValue;
        emit Change();
    });
}
