// The committed PNG icons are renderings of the SVG: a change to the drawing that was not
// rendered again (scripts/draw-art.sh) shows here. Pixels may differ by a few levels, so that a
// newer renderer does not fail the check, but not by a changed drawing.

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdlib>

// Renders the SVG afresh at each listed size with rsvg-convert and compares the result, pixel by
// pixel, with the committed PNG of that size. VELMORO_SOURCE_DIR must name the source tree, and a
// missing renderer fails the test instead of skipping it.
class IconArtTest : public QObject {
    Q_OBJECT

private slots:
    void every_png_is_the_svg_rendered_at_its_size_data();
    void every_png_is_the_svg_rendered_at_its_size();
};

void IconArtTest::every_png_is_the_svg_rendered_at_its_size_data() {
    QTest::addColumn<int>("size");
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QTest::addRow("%d", size) << size;
    }
}

void IconArtTest::every_png_is_the_svg_rendered_at_its_size() {
    QFETCH(int, size);
    const QString renderer = QStandardPaths::findExecutable(QStringLiteral("rsvg-convert"));
    QVERIFY2(!renderer.isEmpty(), "rsvg-convert (Debian: librsvg2-bin) is not installed");
    const QString art = qEnvironmentVariable("VELMORO_SOURCE_DIR") + QStringLiteral("/ui/help/art");
    // The directory and the rendering in it are removed when the function returns.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString rendered = work.filePath(QStringLiteral("icon.png"));

    QProcess render;
    render.start(renderer,
                 {QStringLiteral("--width"), QString::number(size), QStringLiteral("--height"),
                  QString::number(size), QStringLiteral("--format"), QStringLiteral("png"),
                  art + QStringLiteral("/velmoro.svg"), QStringLiteral("--output"), rendered});
    QVERIFY(render.waitForFinished());
    // The exit code means something only after a normal exit, so both are checked; the renderer's
    // own error text becomes the failure message.
    QVERIFY2(render.exitStatus() == QProcess::NormalExit && render.exitCode() == 0,
             render.readAllStandardError().constData());

    // Both images are brought to one format, so that channels compare alike however the PNG stores
    // them.
    const QImage expected = QImage(rendered).convertToFormat(QImage::Format_ARGB32);
    const QImage committed = QImage(art + QStringLiteral("/velmoro-%1.png").arg(size))
                                 .convertToFormat(QImage::Format_ARGB32);
    // An image that failed to load has size 0 by 0 and stops here, before the loop reads pixels by
    // position.
    QCOMPARE(committed.size(), QSize(size, size));
    QCOMPARE(expected.size(), committed.size());
    // Keeps the greatest difference found in one channel, alpha included, not a sum or an average:
    // red 200 against 193 counts as 7 and passes, 200 against 191 counts as 9 and fails.
    int largest = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const QRgb a = expected.pixel(x, y);
            const QRgb b = committed.pixel(x, y);
            largest =
                std::max({largest, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
        }
    }
    QVERIFY2(largest <= 8, qPrintable(QStringLiteral("a pixel differs by %1 levels").arg(largest)));
}

QTEST_GUILESS_MAIN(IconArtTest)
#include "tst_icon_art.moc"
