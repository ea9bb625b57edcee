#pragma once

#include <QComboBox>

/// A drop-down list without typing whose Click runs every time an entry is selected: by the
/// user, even when choosing the entry already shown, and by code through setCurrentIndex, even
/// when the index does not change.
class PatchComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit PatchComboBox(QWidget* parent = nullptr);

    /// Selects an entry from code and raises Click once, also for the entry already selected.
    /// An index with no entry selects nothing and raises nothing. Hides QComboBox::setCurrentIndex,
    /// so that callers holding this type always get the Click.
    void setCurrentIndex(int index);

signals:
    void Click();

private:
    // Set while a selection change has been announced and the user action that made it may
    // still report it as activated.
    bool m_changeAnnounced = false;
};
