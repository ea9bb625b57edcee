#include "main/KeyPanel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace {
// A key as assistive technology sees it: a button named by the note it plays (the keyboard sets
// the name), pressed while it is down. It can be focused, though neither the pointer nor the Tab
// key gives it the focus, and pressed, which plays it as a click does.
class KeyAccessible : public QAccessibleWidget {
public:
    explicit KeyAccessible(KeyPanel* key) : QAccessibleWidget(key, QAccessible::PushButton) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.pressed = key()->isDown();
        state.focusable = true;
        state.focused = key()->hasFocus();
        return state;
    }
    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    void doAction(const QString& action) override {
        if (!key()->isEnabled()) {
            return;
        }
        if (action == pressAction()) {
            emit key()->pressAsked();
        } else if (action == setFocusAction()) {
            key()->setFocus(Qt::OtherFocusReason);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    KeyPanel* key() const { return static_cast<KeyPanel*>(widget()); }
};

QAccessibleInterface* keyAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(KeyPanel::staticMetaObject.className())) {
        return new KeyAccessible(static_cast<KeyPanel*>(object));
    }
    return nullptr;
}

// A pressed key's face: its own colour moved a good way towards mid grey, so that a white key
// darkens and a black one, which cannot get darker, greys.
QColor sunkenFace(const QColor& background) {
    constexpr double towardsGrey = 0.45;
    const auto shade = [](int channel) {
        return static_cast<int>(channel + (0x80 - channel) * towardsGrey);
    };
    return QColor(shade(background.red()), shade(background.green()), shade(background.blue()));
}
}  // namespace

KeyPanel::KeyPanel(int index, const QColor& background, QWidget* parent)
    : QWidget(parent), m_index(index), m_background(background) {
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&keyAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void KeyPanel::setBevelOuter(int bevel) {
    if (bevel == m_bevelOuter) {
        return;
    }
    const bool wasDown = isDown();
    m_bevelOuter = bevel;
    update();
    if (isDown() != wasDown && QAccessible::isActive()) {
        QAccessible::State pressed;
        pressed.pressed = true;
        QAccessibleStateChangeEvent event(this, pressed);
        QAccessible::updateAccessibility(&event);
    }
}

void KeyPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = rect();
    if (m_bevelOuter != BevelRaised) {
        // A key that is down is sunken: its face in a shade of its own colour towards grey,
        // with a shadow along the inner top and left edges and a hairline around it.
        painter.fillRect(area, sunkenFace(m_background));
        const int right = area.right();
        const int bottom = area.bottom();
        painter.setPen(QColor(0x20, 0x20, 0x20));
        for (int inset = 1; inset <= 2; ++inset) {
            painter.drawLine(inset, inset, right - 1, inset);
            painter.drawLine(inset, inset, inset, bottom - 1);
        }
        painter.setPen(QColor(0x80, 0x80, 0x80));
        painter.drawRect(area.adjusted(0, 0, -1, -1));
        return;
    }
    painter.fillRect(area, m_background);
    // A raised bevel: light above and to the left, shadow below and to the right.
    const QColor light =
        m_background.lightness() > 128 ? QColor(Qt::white) : QColor(0xA0, 0xA0, 0xA0);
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
