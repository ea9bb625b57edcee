/*
 * Draws a check box whose caption wraps, in place of the base class's own painting. Painting and
 * the caption's reported rectangle both build a fresh text layout and pass it through the same
 * helper, which breaks the lines and returns the top that centres them. Nothing is cached, so both
 * follow the current size, font and style. The layout must be filled before its line heights or
 * bounds are read.
 */
#include "main/WrappingCheckBox.h"

#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>

#include <algorithm>

namespace {
// The caption laid out in the check box's font, its first line beside the indicator and the
// lines after it under the indicator too, where the box is otherwise empty. Returns the height.
qreal layOut(QTextLayout& layout, int firstLineLeft, int width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal top = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        const int left = line.lineNumber() == 0 ? firstLineLeft : 0;
        // Setting the width breaks the line, so it must come before the height is read. The
        // minimum of 1 keeps it positive in a box narrower than the indicator.
        line.setLineWidth(std::max(1, width - left));
        line.setPosition(QPointF(left, top));
        top += line.height();
    }
    layout.endLayout();
    return top;
}
}  // namespace

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent)
    : QCheckBox(text, parent) {}

QRect WrappingCheckBox::indicatorRect(const QStyleOptionButton& option) const {
    return style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
}

qreal WrappingCheckBox::layOutCaption(QTextLayout& layout, const QStyleOptionButton& option) const {
    const int spacing = style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this);
    // QRect::right() is the last pixel inside: an indicator at 0, 16 wide, gives 15, so with
    // spacing 6 the text starts at 22.
    const qreal height = layOut(layout, indicatorRect(option).right() + 1 + spacing, width());
    // A caption taller than the box starts at 0 and overflows only at the bottom.
    return std::max<qreal>(0, (this->height() - height) / 2);  // the caption's top
}

QRectF WrappingCheckBox::captionRect() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    QTextLayout layout(option.text, font(), this);
    const qreal top = layOutCaption(layout, option);
    return layout.boundingRect().translated(0, top);
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The caption keeps the box's font and size; it wraps onto as many lines as it needs.
    QTextLayout layout(option.text, font(), this);
    const qreal top = layOutCaption(layout, option);
    option.text.clear();

    const qreal firstLineHeight = layout.lineCount() > 0 ? layout.lineAt(0).height() : height();
    QStyleOptionButton indicatorOption = option;
    // Centres the indicator on the first line, not the box: top 10, line height 20 and indicator
    // height 16 give 12.
    indicatorOption.rect = indicatorRect(option);
    indicatorOption.rect.moveTop(
        static_cast<int>(top + (firstLineHeight - indicatorOption.rect.height()) / 2));
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, indicatorOption);

    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    layout.draw(&painter, QPointF(0, top));
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = layout.boundingRect().translated(0, top).toAlignedRect() & rect();
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

bool WrappingCheckBox::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}
