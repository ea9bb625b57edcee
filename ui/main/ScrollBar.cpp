#include "ScrollBar.h"

#include <QKeyEvent>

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

void ScrollBar::keyPressEvent(QKeyEvent* event) {
    // Qt's scroll bars invert their controls for the wheel, which also turns the arrow keys of a
    // horizontal bar around; the right arrow must move the thumb to the right.
    const bool rightToLeft = isRightToLeft();
    switch (event->key()) {
        case Qt::Key_Left:
            triggerAction(rightToLeft ? SliderSingleStepAdd : SliderSingleStepSub);
            event->accept();
            return;
        case Qt::Key_Right:
            triggerAction(rightToLeft ? SliderSingleStepSub : SliderSingleStepAdd);
            event->accept();
            return;
        default:
            QScrollBar::keyPressEvent(event);
    }
}
