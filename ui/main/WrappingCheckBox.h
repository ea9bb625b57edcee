#pragma once

#include <QCheckBox>

class QStyleOptionButton;
class QTextLayout;

/// A check box whose caption wraps onto further lines when its box is too narrow for one. The
/// first line stands beside the indicator; the lines after it use the box's whole width.
class WrappingCheckBox : public QCheckBox {
    Q_OBJECT

public:
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);

    /// Where the caption is drawn, in the box's own font: all its lines, centred vertically.
    QRectF captionRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QRect indicatorRect(const QStyleOptionButton& option) const;
    qreal layOutCaption(QTextLayout& layout, const QStyleOptionButton& option) const;
};
