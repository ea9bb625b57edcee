#pragma once

#include <QFrame>

/// The keyboard's container, Panel3D3. The black keys lie above the white ones, so its children
/// stand in that order; assistive technology lists its keys in pitch order all the same.
class KeyboardPanel : public QFrame {
    Q_OBJECT

public:
    explicit KeyboardPanel(QWidget* parent = nullptr);
};
