#pragma once

#include <QScrollBar>

/// A horizontal scroll bar with the two notifications the handlers expect: Scroll while the
/// thumb is dragged and Change after the value has changed (by a click, a key, the wheel, the
/// end of a thumb drag or code). Setting the value it already has raises neither.
class ScrollBar : public QScrollBar {
    Q_OBJECT

public:
    explicit ScrollBar(QWidget* parent = nullptr);

    /// The value under the thumb: during a thumb drag the position it is dragged to, else the
    /// value.
    int Value() const { return sliderPosition(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;

signals:
    void Scroll();
    void Change();

private:
    int m_announcedValue = 0;
};
