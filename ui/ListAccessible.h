#pragma once

#include <QAccessibleWidget>

class QComboBox;

/// A drop-down list as assistive technology sees it: named by its label (its accessible name,
/// else its buddy's text), valued by the entry it shows (as its value and as its read-only
/// text), with its popup list as its child. On Linux Qt's own names a list by its entry, so that
/// a screen reader reads "Acoustic Grand Piano" where it should read "Patch".
class ListAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ListAccessible(QComboBox* list);

    /// Makes every drop-down list of the program use it; run before the first one is made.
    static void install();

    QString text(QAccessible::Text t) const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString& action) override;
    QStringList keyBindingsForAction(const QString& action) const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    // The entry shown, as text that can be read but not selected.
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    void selection(int, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    QComboBox* list() const;
};
