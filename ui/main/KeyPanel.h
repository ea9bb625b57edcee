#pragma once

#include <QColor>
#include <QWidget>

/// One key of the on-screen keyboard: a panel with a background colour and an outer bevel,
/// raised for a key that is up and none for a key that is down, which is drawn sunken.
class KeyPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int BevelNone = 0;
    static constexpr int BevelRaised = 2;

    KeyPanel(const QColor& background, QWidget* parent = nullptr);

    const QColor& background() const { return m_background; }
    int BevelOuter() const { return m_bevelOuter; }
    /// BevelRaised or BevelNone; any other value shows no bevel.
    void setBevelOuter(int bevel);
    bool isDown() const { return m_bevelOuter != BevelRaised; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_background;
    int m_bevelOuter = BevelRaised;
};
