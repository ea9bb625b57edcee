/*
 * Gives assistive technology the panel's keys as children ordered by key index instead of by
 * stacking. Constructing a panel registers a factory with Qt, which calls it to get a panel's
 * accessible interface. That interface keeps no list: each query gathers and sorts the keys
 * afresh, so counts and indexes follow keys being added, hidden or restacked.
 */
#include "main/KeyboardPanel.h"

#include "main/KeyPanel.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>
#include <vector>

namespace {
// The keys in pitch order, lowest first, whatever their stacking.
class KeyboardPanelAccessible : public QAccessibleWidget {
public:
    explicit KeyboardPanelAccessible(KeyboardPanel* panel)
        : QAccessibleWidget(panel, QAccessible::Grouping) {}

    int childCount() const override { return static_cast<int>(keys().size()); }
    QAccessibleInterface* child(int index) const override {
        const std::vector<KeyPanel*> all = keys();
        if (index < 0 || index >= static_cast<int>(all.size())) {
            return nullptr;
        }
        return QAccessible::queryAccessibleInterface(all[static_cast<std::size_t>(index)]);
    }
    // Must search the same list that child() indexes, so the two stay inverses; a hidden key or
    // foreign object gives -1.
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) {
            return -1;
        }
        const std::vector<KeyPanel*> all = keys();
        const auto it = std::find(all.begin(), all.end(), child->object());
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    }

private:
    std::vector<KeyPanel*> keys() const {
        std::vector<KeyPanel*> all;
        for (QObject* child : widget()->children()) {
            // isHidden() rather than isVisible() keeps keys listed while only their window is not
            // shown.
            if (auto* key = qobject_cast<KeyPanel*>(child); key && !key->isHidden()) {
                all.push_back(key);
            }
        }
        std::stable_sort(all.begin(), all.end(), [](const KeyPanel* a, const KeyPanel* b) {
            return a->index() < b->index();
        });
        return all;
    }
};

QAccessibleInterface* keyboardPanelAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(KeyboardPanel::staticMetaObject.className())) {
        return new KeyboardPanelAccessible(static_cast<KeyboardPanel*>(object));
    }
    // Null lets Qt try other factories and base class names.
    return nullptr;
}
}  // namespace

KeyboardPanel::KeyboardPanel(QWidget* parent) : QFrame(parent) {
    // The static initialiser runs once, for the first panel.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&keyboardPanelAccessible);
        return true;
    }();
    (void)accessibleInstalled;
}
