#include "PatchComboBox.h"

#include <QTimer>

PatchComboBox::PatchComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    connect(this, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) {
            return;  // the list was emptied: nothing is selected
        }
        // A user's choice reports activated right after this; code's choice never does, so the
        // mark is dropped once control is back in the event loop.
        m_changeAnnounced = true;
        QTimer::singleShot(0, this, [this] { m_changeAnnounced = false; });
        emit Click();
    });
    connect(this, &QComboBox::activated, this, [this] {
        if (m_changeAnnounced) {
            m_changeAnnounced = false;  // the change itself has already clicked
            return;
        }
        emit Click();  // the user chose the entry that was already selected
    });
}

void PatchComboBox::setCurrentIndex(int index) {
    if (index < 0 || index >= count()) {
        return;  // no such entry, for example before the list is filled: nothing to select
    }
    if (index == currentIndex()) {
        emit Click();
        return;
    }
    QComboBox::setCurrentIndex(index);
    m_changeAnnounced = false;
}
