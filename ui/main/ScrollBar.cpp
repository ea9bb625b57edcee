#include "main/ScrollBar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>

namespace {
// The bar as assistive technology sees it: its value is the number its box shows, also while
// the thumb is being dragged.
class ScrollBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ScrollBarAccessible(ScrollBar* bar) : QAccessibleWidget(bar, QAccessible::ScrollBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) {
            return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            return QString::number(shown(bar()->Value()));
        }
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return shown(bar()->Value()); }
    void setCurrentValue(const QVariant& value) override {
        bar()->setValue(value.toInt() - bar()->shownOffset());
    }
    QVariant maximumValue() const override { return shown(bar()->maximum()); }
    QVariant minimumValue() const override { return shown(bar()->minimum()); }
    QVariant minimumStepSize() const override { return bar()->singleStep(); }

private:
    ScrollBar* bar() const { return static_cast<ScrollBar*>(widget()); }
    int shown(int value) const { return value + bar()->shownOffset(); }
};

QAccessibleInterface* scrollBarAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(ScrollBar::staticMetaObject.className())) {
        return new ScrollBarAccessible(static_cast<ScrollBar*>(object));
    }
    return nullptr;
}
}  // namespace

ScrollBar::ScrollBar(QWidget* parent) : QScrollBar(Qt::Horizontal, parent) {
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&scrollBarAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    // Without tracking a thumb drag moves only the position, reported as Scroll, and the value
    // follows once at release, reported as Change.
    setTracking(false);
    setFocusPolicy(Qt::StrongFocus);
    m_announcedValue = value();
    connect(this, &QAbstractSlider::sliderMoved, this, [this] {
        emit Scroll();
        // The thumb moved without the value: what the bar's box shows changed all the same.
        QAccessibleValueChangeEvent event(this, Value() + m_shownOffset);
        QAccessible::updateAccessibility(&event);
    });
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
