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

    /// What assistive technology reads as the bar's value: Value() plus this, so that it says
    /// the number the bar's box shows (the channel bar's 0 to 15 are channels 1 to 16).
    void setShownOffset(int offset) { m_shownOffset = offset; }
    int shownOffset() const { return m_shownOffset; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

signals:
    void Scroll();
    void Change();

private:
    int m_announcedValue = 0;
    int m_shownOffset = 0;
};
