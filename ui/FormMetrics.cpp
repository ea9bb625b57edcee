#include "FormMetrics.h"

namespace {
QFont sansSerif(bool bold) {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.25);
    font.setBold(bold);
    return font;
}
}  // namespace

QFont windowFont() { return sansSerif(true); }
QFont controlFont() { return sansSerif(false); }
