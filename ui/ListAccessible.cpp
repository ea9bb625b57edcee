/*
 * Presents a combo box to assistive technology through Qt's accessibility factory hook. A factory
 * function, installed once, hands out the interface, which keeps no copy of the shown entry but
 * reads it from the widget at each call. That entry is served both as the value and through a text
 * interface, and the popup's view is the one child.
 */
#include "ListAccessible.h"

#include <QAbstractItemView>
#include <QComboBox>

#include <algorithm>

namespace {
// Qt asks with the object's class name first and then with those of its base classes, so a
// QComboBox subclass gets here by the base name too. Null leaves the object to other factories.
QAccessibleInterface* listAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(QComboBox::staticMetaObject.className())) {
        return new ListAccessible(static_cast<QComboBox*>(object));
    }
    return nullptr;
}
}  // namespace

ListAccessible::ListAccessible(QComboBox* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}

void ListAccessible::install() {
    static const bool installed = [] {
        QAccessible::installFactory(&listAccessible);
        return true;
    }();
    (void)installed;
}

QComboBox* ListAccessible::list() const {
    return static_cast<QComboBox*>(widget());
}

QString ListAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Value) {
        return list()->currentText();
    }
    return QAccessibleWidget::text(t);
}

int ListAccessible::childCount() const {
    return list()->view() ? 1 : 0;
}

QAccessibleInterface* ListAccessible::child(int index) const {
    return index == 0 && list()->view() ? QAccessible::queryAccessibleInterface(list()->view())
                                        : nullptr;
}

int ListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    return child && list()->view() && child->object() == list()->view() ? 0 : -1;
}

QAccessible::State ListAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.expandable = true;
    state.expanded = list()->view() && list()->view()->isVisible();
    state.editable = list()->isEditable();
    return state;
}

QStringList ListAccessible::actionNames() const {
    return {showMenuAction(), pressAction(), setFocusAction()};
}

void ListAccessible::doAction(const QString& action) {
    if (action == showMenuAction() || action == pressAction()) {
        if (list()->view() && list()->view()->isVisible()) {
            list()->hidePopup();
        } else {
            list()->showPopup();
        }
    } else {
        QAccessibleWidget::doAction(action);
    }
}

QStringList ListAccessible::keyBindingsForAction(const QString&) const {
    return {};
}

void* ListAccessible::interface_cast(QAccessible::InterfaceType type) {
    // QAccessibleTextInterface is the second base, so the cast adjusts the pointer; a bare this
    // would reach the caller as the wrong subobject.
    if (type == QAccessible::TextInterface) {
        return static_cast<QAccessibleTextInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
}

QString ListAccessible::text(int startOffset, int endOffset) const {
    const QString shown = list()->currentText();
    // Offsets are clamped, and a negative end means the end of the text. For a five-character
    // entry, (2, -1) gives the last three characters, and a reversed (3, 1) gives none.
    const auto start = std::clamp<qsizetype>(startOffset, 0, shown.size());
    const auto end =
        std::clamp<qsizetype>(endOffset < 0 ? shown.size() : endOffset, start, shown.size());
    return shown.mid(start, end - start);
}

int ListAccessible::characterCount() const {
    return static_cast<int>(list()->currentText().size());
}

QString ListAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    *startOffset = offset;
    *endOffset = offset;
    return {};
}
