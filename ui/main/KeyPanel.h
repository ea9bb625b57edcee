#pragma once

#include <QColor>
#include <QWidget>

/// One key of the on-screen keyboard: a panel with a background colour and an outer bevel,
/// raised for a key that is up and none for a key that is down, which is drawn sunken.
///
/// Assistive technology finds it as a button named by its note, which it can focus and press.
class KeyPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int BevelNone = 0;
    static constexpr int BevelRaised = 2;

    /// index: the key's place on the keyboard, from 0 for the lowest.
    KeyPanel(int index, const QColor& background, QWidget* parent = nullptr);

    int index() const { return m_index; }

    const QColor& background() const { return m_background; }
    int BevelOuter() const { return m_bevelOuter; }
    /// BevelRaised or BevelNone; any other value shows no bevel.
    void setBevelOuter(int bevel);
    bool isDown() const { return m_bevelOuter != BevelRaised; }

signals:
    /// Assistive technology pressed the key, as a click on it would.
    void pressAsked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_index;
    QColor m_background;
    int m_bevelOuter = BevelRaised;
};
