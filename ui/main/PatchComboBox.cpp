#include "main/PatchComboBox.h"

#include "ListAccessible.h"

PatchComboBox::PatchComboBox(QWidget* parent) : QComboBox(parent) {
    ListAccessible::install();
    setEditable(false);
    // Every choice of the user, by the list, a key or the wheel, and also of the entry already
    // shown; never a selection made by code.
    connect(this, &QComboBox::activated, this, &PatchComboBox::Click);
}

void PatchComboBox::select(int index, IfAlreadySelected ifAlreadySelected) {
    if (index < 0 || index >= count()) {
        return;  // no such entry, for example before the list is filled: nothing to select
    }
    if (index == currentIndex()) {
        if (ifAlreadySelected == IfAlreadySelected::Click) {
            emit Click();
        }
        return;
    }
    setCurrentIndex(index);
    emit Click();
}
