/*
 * Paints a number box in a fixed colour pair and exposes its trimmed number to assistive
 * technology. The first box constructed installs a factory, through which Qt obtains the
 * accessible object for each box when one is asked for.
 */
#include "main/ValueBox.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace {
// The box as assistive technology reads it: its number alone, without the space the handlers
// write where a minus sign would stand.
class ValueBoxAccessible : public QAccessibleWidget {
public:
    explicit ValueBoxAccessible(ValueBox* box) : QAccessibleWidget(box, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        // Value is the number, so " 64" reads as "64"; Name is the number only when no accessible
        // name was set.
        if (t == QAccessible::Name || t == QAccessible::Value) {
            const QString name = widget()->accessibleName();
            return t == QAccessible::Name && !name.isEmpty()
                       ? name
                       : static_cast<const ValueBox*>(widget())->text().trimmed();
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* valueBoxAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(ValueBox::staticMetaObject.className())) {
        return new ValueBoxAccessible(static_cast<ValueBox*>(object));
    }
    // Null tells Qt that this factory does not handle the class, so it goes on looking.
    return nullptr;
}
}  // namespace

ValueBox::ValueBox(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // The static's initialiser runs once, however many boxes are built.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&valueBoxAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    setAlignment(Qt::AlignCenter);
    // Qt no longer erases the background, so paintEvent must fill the whole rectangle.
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
    // A one-pixel outline extends one past the rectangle's size; at width 40, the reduced 39 puts
    // the right edge on column 39, the last visible one.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    painter.setFont(font());
    painter.drawText(area.adjusted(1, 1, -1, -1), static_cast<int>(alignment()), text());
}
