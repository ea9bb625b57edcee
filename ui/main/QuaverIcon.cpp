/*
 * Joins three vector shapes into one outline, paints it on a transparent square pixmap, and wraps
 * that pixmap as a cursor.
 */
#include "main/QuaverIcon.h"

#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int IconSize = 32;

QPainterPath quaverShape() {
    QPainterPath head;
    head.addEllipse(QPointF(0, 0), 6.0, 4.3);
    // The rotation acts on the ellipse before the translation does, so the head turns about its
    // own centre and then lands at (11.5, 25).
    QTransform tilt;
    tilt.translate(11.5, 25.0);
    tilt.rotate(-22.0);
    QPainterPath shape = tilt.map(head);

    QPainterPath stem;
    stem.addRect(QRectF(15.6, 3.0, 2.0, 21.0));
    shape = shape.united(stem);

    QPainterPath flag;
    flag.moveTo(17.6, 3.0);
    flag.cubicTo(18.5, 8.0, 26.0, 10.0, 25.0, 19.0);
    flag.cubicTo(24.6, 15.0, 21.0, 12.5, 17.6, 12.0);
    flag.closeSubpath();
    return shape.united(flag);
}
}  // namespace

QPixmap quaverPixmap() {
    QPixmap pixmap(IconSize, IconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = quaverShape();
    // A white rim keeps the black note visible over the black keys.
    painter.strokePath(shape, QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Filled after the rim is stroked, so black covers the stroke's inner half and about one pixel
    // of white stays outside.
    painter.fillPath(shape, Qt::black);
    return pixmap;
}

QCursor quaverCursor() {
    return QCursor(quaverPixmap(), IconSize / 2, IconSize / 2);
}
