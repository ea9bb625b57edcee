// Draws the about box picture (510 x 408 JPEG). Run through scripts/draw-art.sh; the result is
// committed under ui/help/art/, so building the program does not need this.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <array>
#include <cmath>
#include <cstdio>

namespace {

// Keys from x0 to x1 along the bottom of the picture, with black keys in the usual pattern.
void drawKeyboard(QPainter& p, QRectF area, int whiteKeys) {
    // whiteKeys must not be 0; drawAbout's 462 pixels over 22 keys give 21 each.
    const double w = area.width() / whiteKeys;
    p.fillRect(area.adjusted(-6, -10, 6, 6), QColor("#14142a"));
    for (int i = 0; i < whiteKeys; ++i) {
        // Half a pixel off each side leaves a 1-pixel gap where the dark backing shows between
        // keys.
        QRectF key(area.left() + i * w + 0.5, area.top(), w - 1.0, area.height());
        QLinearGradient g(key.topLeft(), key.bottomLeft());
        g.setColorAt(0, QColor("#d8d8e0"));
        g.setColorAt(1, QColor("#ffffff"));
        p.fillRect(key, g);
    }
    // Indexed from C: no black key follows E (2) or B (6).
    static constexpr std::array<bool, 7> hasBlackAfter{true, true, false, true, true, true, false};
    // Stops before the last white key, so no black key hangs over the right end.
    for (int i = 0; i + 1 < whiteKeys; ++i) {
        if (!hasBlackAfter[static_cast<std::size_t>(i % 7)]) {
            continue;
        }
        // Centred on the boundary between keys i and i + 1: with w = 21 the first spans 38.7 to
        // 51.3 around x = 45.
        QRectF key(area.left() + (i + 1) * w - w * 0.3, area.top(), w * 0.6, area.height() * 0.6);
        p.fillRect(key, QColor("#101018"));
    }
    // A few keys held down, lit in the program's accent colour.
    for (int i : {9, 11, 13}) {
        // Starts at 62% of the height, just below the black keys' 60%, so the tint never covers
        // them. Keys 9, 11 and 13 are E, G and B, and need whiteKeys to be at least 14.
        QRectF key(area.left() + i * w + 0.5, area.top() + area.height() * 0.62, w - 1.0,
                   area.height() * 0.38);
        p.fillRect(key, QColor(240, 138, 36, 150));
    }
}

void drawDinSocket(QPainter& p, QPointF centre, double radius) {
    p.setPen(QPen(QColor("#b8b8c8"), 3));
    p.setBrush(QColor("#2a2a3a"));
    p.drawEllipse(centre, radius, radius);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#e0c070"));
    for (int k = 0; k < 5; ++k) {
        const double a = M_PI * (1.0 + k * 0.25);  // the 180-degree DIN pin arc
        // The final -1.0 turns the arc over: k = 0 lands on the right, k = 2 at the top and k = 4
        // on the left, leaving the bottom free for the notch.
        p.drawEllipse(centre + QPointF(std::cos(a), -std::sin(a)) * radius * 0.55 * -1.0, 2.6, 2.6);
    }
    p.setBrush(QColor("#101018"));
    p.drawRect(QRectF(centre.x() - 3, centre.y() + radius - 7, 6, 5));
}

// The angle is in radians clockwise from straight up, so 0 points to the top. The painter keeps
// the pointer's pen and the gradient brush afterwards, so callers set their own before drawing on.
void drawKnob(QPainter& p, QPointF centre, double radius, double angle) {
    QRadialGradient g(centre - QPointF(radius / 3, radius / 3), radius * 1.4);
    g.setColorAt(0, QColor("#f4f4f8"));
    g.setColorAt(1, QColor("#6a6a80"));
    p.setPen(QPen(QColor("#20203a"), 2));
    p.setBrush(g);
    p.drawEllipse(centre, radius, radius);
    p.setPen(QPen(QColor("#f08a24"), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre, centre + QPointF(std::sin(angle), -std::cos(angle)) * radius * 0.8);
}

// Paints back to front on one painter, so the order of the blocks decides what covers what, and
// pen, brush and font carry over from one block to the next until set again.
void drawAbout(const QString& path) {
    QImage image(510, 408, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, 408);
    sky.setColorAt(0, QColor("#0d1440"));
    sky.setColorAt(0.65, QColor("#3b1f6b"));
    sky.setColorAt(1, QColor("#1a0f2e"));
    // A new QImage holds uninitialised pixels, so this fill has to cover all of it.
    p.fillRect(image.rect(), sky);

    // A staff with a phrase running across the top.
    p.setPen(QPen(QColor(255, 255, 255, 90), 1.2));
    for (int line = 0; line < 5; ++line) {
        p.drawLine(QPointF(20, 70 + line * 9), QPointF(490, 70 + line * 9));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 200));
    const std::array<int, 10> steps{4, 3, 2, 4, 6, 5, 3, 1, 2, 4};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const double x = 170 + static_cast<double>(i) * 32;
        // Steps count half line spacings (4.5) up from the bottom line at y = 106: step 4 gives
        // 88, the middle line, and step 1 gives 101.5, the lowest space.
        const double y = 70 + 36 - steps[i] * 4.5;
        // Keeps the tilt to the note head; the stem below is drawn upright in picture coordinates.
        p.save();
        p.translate(x, y);
        p.rotate(-20);
        p.drawEllipse(QPointF(0, 0), 6.0, 4.2);
        p.restore();
        p.setPen(QPen(QColor(255, 255, 255, 200), 1.6));
        p.drawLine(QPointF(x + 5.5, y - 1), QPointF(x + 5.5, y - 30));
        // Without this the next note head would get the stem's outline.
        p.setPen(Qt::NoPen);
    }

    QFont title(QStringLiteral("DejaVu Serif"), 40, QFont::Bold);
    title.setItalic(true);
    p.setFont(title);
    p.setPen(QColor("#f6e7c8"));
    // The point is the text's baseline, 12 pixels above the top staff line at 70.
    p.drawText(QPointF(24, 58), QStringLiteral("Velmoro"));

    // The sound module on the right: the built-in synthesizer.
    const QRectF module(296, 154, 157, 95);
    QLinearGradient metal(module.topLeft(), module.bottomLeft());
    metal.setColorAt(0, QColor("#5a5f78"));
    metal.setColorAt(1, QColor("#2b2e40"));
    p.setPen(QPen(QColor("#9aa0c0"), 2));
    p.setBrush(metal);
    p.drawRoundedRect(module, 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#0f2a12"));
    p.drawRoundedRect(QRectF(308, 166, 90, 30), 3, 3);
    QFont lcd(QStringLiteral("DejaVu Sans Mono"), 11, QFont::Bold);
    p.setFont(lcd);
    p.setPen(QColor("#7cff6b"));
    p.drawText(QRectF(308, 166, 90, 30), Qt::AlignCenter, QStringLiteral("GM 001"));
    for (int k = 0; k < 3; ++k) {
        // The pointers stand at -0.8, 0.1 and 1.0 radians, from left of upright to right of it.
        drawKnob(p, QPointF(322 + k * 30, 225), 9, -0.8 + k * 0.9);
    }
    p.setPen(Qt::NoPen);
    for (int k = 0; k < 3; ++k) {
        p.setBrush(k == 0 ? QColor("#7cff6b") : QColor("#3a4a3a"));
        p.drawEllipse(QPointF(420, 172 + k * 12), 3.5, 3.5);
    }
    p.setPen(QColor("#c8cce0"));
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 7, QFont::Bold));
    p.drawText(QPointF(410, 236), QStringLiteral("SYNTH"));

    // MIDI in socket on the left, a cable running to the module.
    QPainterPath cable(QPointF(78, 221));
    // Ends on the module's left edge, x = 296.
    cable.cubicTo(QPointF(110, 300), QPointF(230, 120), QPointF(296, 200));
    p.setPen(QPen(QColor("#101018"), 6, Qt::SolidLine, Qt::RoundCap));
    // An open path is still filled when a brush is set, and the lamps' brush would be.
    p.setBrush(Qt::NoBrush);
    p.drawPath(cable);
    // The same path, 3 wide over 6, leaves a dark rim of 1.5 pixels on each side.
    p.setPen(QPen(QColor("#f08a24"), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);
    // Drawn after the cable so that the socket covers its starting end.
    drawDinSocket(p, QPointF(78, 221), 16);
    p.setPen(QColor("#c8cce0"));
    p.drawText(QPointF(60, 256), QStringLiteral("MIDI IN"));

    // One big knob: the channel controls.
    drawKnob(p, QPointF(172, 215), 18, 1.1);
    // Replaces the pointer pen that drawKnob left; the font is still the small one set for the
    // module's label.
    p.setPen(QColor("#c8cce0"));
    p.drawText(QPointF(155, 252), QStringLiteral("CHANNEL"));

    drawKeyboard(p, QRectF(24, 318, 462, 78), 22);
    p.end();
    image.save(path, "JPEG", 90);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Fonts and text drawing need this object first. It also takes the options Qt knows out of
    // argc and argv, so the check below counts only what remains.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_art OUTPUT_DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    drawAbout(dir + QStringLiteral("/about.jpg"));
    return 0;
}
