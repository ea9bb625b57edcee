/*
 * Supplies the window and control fonts, which differ only in weight, and gives a control its
 * name, regular font and pixel geometry in one call.
 */
#include "FormMetrics.h"

namespace {
QFont sansSerif(QFont::Weight weight) {
    QFont font(QStringLiteral("Sans Serif"));
    // Steers Qt to another sans-serif face if none has this name.
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.25);
    font.setWeight(weight);
    return font;
}
}  // namespace

QFont windowFont() {
    return sansSerif(QFont::Bold);
}
QFont controlFont() {
    return sansSerif(QFont::Normal);
}

void placeControl(QWidget* control, QAnyStringView name, const TwipsGeometry& g) {
    control->setObjectName(name);
    control->setFont(controlFont());
    control->setGeometry(pixelRect(g));
}
