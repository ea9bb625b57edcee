#pragma once

#include <QComboBox>

/// A drop-down list without typing whose Click says that an entry was chosen: by the user (the
/// entry already shown included), or by code through select().
class PatchComboBox : public QComboBox {
    Q_OBJECT

public:
    /// What select() does when the entry is the one already selected.
    enum class IfAlreadySelected {
        Quiet,  ///< nothing, as a list selecting its current entry again changes nothing
        Click,  ///< Click all the same, as when the user chooses the entry already shown
    };

    explicit PatchComboBox(QWidget* parent = nullptr);

    /// Selects an entry from code; Click follows when that changes the selected entry, and for
    /// the entry already selected as asked. An index with no entry selects nothing.
    void select(int index, IfAlreadySelected ifAlreadySelected);

signals:
    void Click();
};
