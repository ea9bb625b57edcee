// The about box on its own: its place and frame, its texts, and what Text3 says as the pointer
// moves over the window. Pointer moves go to the window as the window system delivers them, so
// which control gets them follows from the controls' places and stacking.

#include "FormMetrics.h"
#include "help/VelmoroIcon.h"
#include "help/quibra_about.h"

#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

namespace {
// Goes through the same pixelRect as the geometry check, so a test point follows the same rounding
// as a control placed by it.
QPoint twipsCentre(int left, int top, int width, int height) {
    return pixelRect({left, top, width, height}).center();
}

// The member initialiser makes the box before the constructor body runs, so it can be configured
// and shown there. It goes away with the ShownAbout at the end of the test.
struct ShownAbout {
    std::unique_ptr<quibra_about> about = std::make_unique<quibra_about>();
    ShownAbout() {
        // If closing also deleted the box, the unique_ptr would delete it a second time.
        about->setAttribute(Qt::WA_DeleteOnClose, false);  // owned here
        about->show();
    }
    // The point is in window coordinates, and windowHandle() is null until show() has made the
    // native window. Events are processed before returning so that text3() reads the result of
    // this move.
    void moveTo(QPoint point) {
        QTest::mouseMove(about->windowHandle(), point);
        QCoreApplication::processEvents();
    }
    QString text3() const { return about->Text3->toPlainText(); }
};

// Set during static initialisation, before QTEST_MAIN makes the application, so pixelRect has to
// work without one. It is the second of the four hot-spots listed further down.
const QPoint OverHotSpot1 = twipsCentre(2505, 1380, 1320, 810);

// The contrast ratio of two colours as the Web Content Accessibility Guidelines define it.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // Max and min make the order of the arguments irrelevant. White on black gives 1.05 / 0.05 =
    // 21 and two equal colours give 1. Text3's grey E0E0E0 on the face 1D2B64 has luminances of
    // about 0.745 and 0.029, so about 10.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
}  // namespace

// Each test shows a box of its own, so text typed or cleared in one can't reach the next. A slot
// ending in _data supplies the rows for the slot of the same name without that ending, which then
// runs once per row.
class AboutBoxTest : public QObject {
    Q_OBJECT

private slots:
    void about_box_has_its_place_size_and_close_box_only();
    void verse_is_thirteen_lines_that_all_show_whole();
    void notice_is_locked_and_the_other_texts_are_editable();
    void pictures_are_built_into_the_program();
    void pointer_moves_set_the_description_line_data();
    void pointer_moves_set_the_description_line();
    void each_hot_spot_has_its_own_one_line_text();
    void its_texts_keep_their_colours_on_its_face();
    void every_text_reads_at_least_4_5_to_1_on_screen_data();
    void every_text_reads_at_least_4_5_to_1_on_screen();
};

void AboutBoxTest::about_box_has_its_place_size_and_close_box_only() {
    ShownAbout shown;
    QVERIFY(QTest::qWaitForWindowExposed(shown.about.get()));
    quibra_about& about = *shown.about;
    QCOMPARE(about.windowTitle(), QStringLiteral("About Velmoro..."));
    QCOMPARE(about.geometry(), pixelRect({1290, 2670, 8040, 3585}));  // the client area on screen
    // Equal minimum and maximum sizes mean the user can't resize the window.
    QCOMPARE(about.minimumSize(), about.maximumSize());
    const Qt::WindowFlags flags = about.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!about.isModal());
    QCOMPARE(about.Label1->text(), QStringLiteral("Velmoro v0.1"));
    QCOMPARE(about.Command1->text(), QStringLiteral("Velmoro!"));
    QVERIFY(about.Text3->toPlainText().isEmpty());
    // The button, not the verse, has the focus.
    QCOMPARE(QApplication::focusWidget(), about.Command1);
}

void AboutBoxTest::verse_is_thirteen_lines_that_all_show_whole() {
    const QString verse = quibra_about::verse();
    QVERIFY(verse.endsWith(QLatin1String("\r\n")));
    QStringList lines = verse.split(QStringLiteral("\r\n"));
    // Splitting after a final CR LF leaves an empty last piece: 13 lines give 14 pieces. Taking it
    // off here keeps the count below at 13.
    QCOMPARE(lines.takeLast(), QString());  // after the last line's CR LF
    QCOMPARE(lines.size(), 13);
    for (int i = 0; i < lines.size(); ++i) {
        // The split was on the CR LF pair, so a lone CR or LF would still be inside a line.
        QVERIFY2(!lines[i].contains(QLatin1Char('\r')) && !lines[i].contains(QLatin1Char('\n')),
                 qPrintable(lines[i]));
        QCOMPARE(lines[i] == QLatin1String(" "), i == 4);  // 4 lines, a blank, 8 lines
    }
    QVERIFY(lines[0].startsWith(QLatin1String("Surge, aquilo")));
    QVERIFY(lines[12].endsWith(QLatin1String("carissimi.")));

    ShownAbout shown;
    QVERIFY(QTest::qWaitForWindowExposed(shown.about.get()));
    QTextEdit* text2 = shown.about->Text2;
    QCOMPARE(text2->toPlainText(),
             QString(verse).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    // Every line fits on one line of the box, right-aligned, and all of them fit in its height.
    QTextDocument* document = text2->document();
    // Lays the text out at the width that is visible, so that the line counts and heights below
    // are those of the box.
    document->setTextWidth(text2->viewport()->width());
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QVERIFY2(block.layout()->lineCount() <= 1, qPrintable(block.text()));
        QVERIFY(block.blockFormat().alignment().testFlag(Qt::AlignRight));
    }
    // The verse's final line break leaves an empty last block, so the thirteenth line is the block
    // before it.
    const QRectF lastLine =
        document->documentLayout()->blockBoundingRect(document->lastBlock().previous());
    QVERIFY2(
        lastLine.bottom() <= text2->viewport()->height(),
        qPrintable(
            QStringLiteral("%1 > %2").arg(lastLine.bottom()).arg(text2->viewport()->height())));
    // Text3 covers the box's top left corner: the first four lines clear it.
    const int clear = text2->geometry().right() - shown.about->Text3->geometry().right();
    for (int i = 0; i < 4; ++i) {
        // The lines are right-aligned, so a long one grows leftwards, towards Text3. Its width
        // plus the document margin on both sides must fit between the right edges of the two
        // boxes.
        const int width = QFontMetrics(text2->font()).horizontalAdvance(lines[i]) +
                          2 * int(document->documentMargin());
        QVERIFY2(width <= clear,
                 qPrintable(QStringLiteral("%1: %2 > %3").arg(lines[i]).arg(width).arg(clear)));
    }
}

void AboutBoxTest::notice_is_locked_and_the_other_texts_are_editable() {
    ShownAbout shown;
    quibra_about& about = *shown.about;
    QVERIFY(about.Text1->isReadOnly());
    QVERIFY(!about.Text1->toPlainText().isEmpty());
    QVERIFY(!about.Text2->isReadOnly());
    QVERIFY(!about.Text3->isReadOnly());
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    about.Text3->setFocus();
    QTest::keyClicks(about.Text3, QStringLiteral("abc"));
    // An exact match also shows that the box was empty before the typing.
    QCOMPARE(about.Text3->toPlainText(), QStringLiteral("abc"));
    const QString notice = about.Text1->toPlainText();
    about.Text1->setFocus();
    QTest::keyClicks(about.Text1, QStringLiteral("abc"));
    QCOMPARE(about.Text1->toPlainText(), notice);
}

void AboutBoxTest::pictures_are_built_into_the_program() {
    ShownAbout shown;
    const QPixmap picture = shown.about->Image1->pixmap();
    // This is the size of the pixmap itself, which the label then scales to its own. A picture
    // that failed to load would be 0 by 0.
    QCOMPARE(picture.size(), QSize(510, 408));
    QVERIFY(shown.about->Image1->hasScaledContents());
    QVERIFY(velmoroIcon().availableSizes().contains(QSize(16, 16)));
}

void AboutBoxTest::pointer_moves_set_the_description_line_data() {
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<QString>("expected");  // "unchanged": the hot-spot text stays
    const QString unchanged = QStringLiteral("unchanged");
    QTest::newRow("picture, away from the hot-spots") << QPoint(20, 20) << QString();
    // Two pixels up and left of the hot-spot's corner is just outside it, so a hot-spot that is
    // too large or misplaced shows up here.
    QTest::newRow("picture, by a hot-spot")
        << pixelRect({2505, 1380, 1320, 810}).topLeft() - QPoint(2, 2) << QString();
    QTest::newRow("verse") << twipsCentre(4500, 1500, 3435, 1000)
                           << QStringLiteral("Canticum Canticorum");
    // The point is the centre of 4500 to 6300 by 75 to 975 twips, that is 5400, 525. If the verse
    // got the move, the text would change to the verse's description.
    QTest::newRow("Text3 lies above the verse") << twipsCentre(4500, 75, 1800, 900) << unchanged;
    QTest::newRow("notice") << twipsCentre(4350, 2685, 1185, 825) << unchanged;
    QTest::newRow("version label") << twipsCentre(5565, 3300, 1140, 210) << unchanged;
    QTest::newRow("button") << twipsCentre(6915, 3240, 1065, 315) << unchanged;
}

void AboutBoxTest::pointer_moves_set_the_description_line() {
    QFETCH(QPoint, point);
    QFETCH(QString, expected);
    ShownAbout shown;
    QVERIFY(QTest::qWaitForWindowExposed(shown.about.get()));
    // Starts each row from a text that is not empty. Otherwise a move that clears the line and one
    // that leaves it alone would look the same.
    shown.moveTo(OverHotSpot1);
    const QString hotSpotText = shown.text3();
    QVERIFY(!hotSpotText.isEmpty());

    shown.moveTo(point);

    QCOMPARE(shown.text3(), expected == QLatin1String("unchanged") ? hotSpotText : expected);
}

void AboutBoxTest::each_hot_spot_has_its_own_one_line_text() {
    ShownAbout shown;
    QVERIFY(QTest::qWaitForWindowExposed(shown.about.get()));
    const std::array<QPoint, 4> centres{
        twipsCentre(2730, 3060, 1515, 405), twipsCentre(2505, 1380, 1320, 810),
        twipsCentre(525, 1785, 285, 345), twipsCentre(1305, 1695, 330, 420)};
    std::set<QString> texts;
    for (const QPoint& centre : centres) {
        // Back to the bare picture, which clears the line, so the text read next must come from
        // this hot-spot and not from the one before.
        shown.moveTo(QPoint(20, 20));
        QVERIFY(shown.text3().isEmpty());
        shown.moveTo(centre);
        const QString text = shown.text3();
        QVERIFY(!text.isEmpty());
        QVERIFY2(!text.contains(QLatin1Char('\n')), qPrintable(text));
        QVERIFY(text != QLatin1String("Canticum Canticorum"));
        texts.insert(text);
    }
    // A set keeps equal texts once, so it reaches four only if all four differ.
    QCOMPARE(texts.size(), std::size_t{4});
    // The hot-spots draw nothing: the picture shows through them.
    for (QWidget* spot : shown.about->HotSpot) {
        QVERIFY(!spot->autoFillBackground());
        QVERIFY(spot->isVisible());
    }
}

void AboutBoxTest::its_texts_keep_their_colours_on_its_face() {
    ShownAbout shown;
    quibra_about& about = *shown.about;
    const auto colour = [](const QWidget* w, QPalette::ColorRole role) {
        // Names the Active group outright, so the result doesn't depend on whether the window is
        // active; this test doesn't wait for it to be shown.
        return w->palette().color(QPalette::Active, role);
    };
    // The design's light texts, and every text box on the about box's own button face.
    QCOMPARE(colour(about.Text3, QPalette::Text), QColor(0xE0, 0xE0, 0xE0));
    QCOMPARE(colour(about.Label1, QPalette::WindowText), QColor(Qt::white));
    const QColor face = colour(&about, QPalette::Button);
    QCOMPARE(face, QColor(0x1d, 0x2b, 0x64));
    for (const QTextEdit* box : {about.Text1, about.Text2, about.Text3}) {
        QCOMPARE(colour(box, QPalette::Base), face);
    }
    // The notice stays a plain grey.
    const QColor notice = colour(about.Text1, QPalette::Text);
    // Equal red, green and blue make a grey of whatever shade.
    QVERIFY(notice.red() == notice.green() && notice.green() == notice.blue());
}

void AboutBoxTest::every_text_reads_at_least_4_5_to_1_on_screen_data() {
    QTest::addColumn<QString>("control");
    // The names are looked up with findChild, so they must be the controls' object names.
    for (const char* name : {"Text1", "Text2", "Text3", "Label1", "Command1"}) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void AboutBoxTest::every_text_reads_at_least_4_5_to_1_on_screen() {
    // Measured from the window's pixels, as drawn: each control once with its text and once
    // without, so that the pixels that differ are the text's and the others its background.
    // The text's colour is that of its strongest pixel (the edges of letters are blended).
    QFETCH(QString, control);
    ShownAbout shown;
    QVERIFY(QTest::qWaitForWindowExposed(shown.about.get()));
    // Calls the handler directly, with no pointer involved. Text3 starts empty, and its row would
    // fail the check for text below.
    shown.about->HotSpot_MouseMove(1);  // Text3 holds a description
    quibra_about& about = *shown.about;
    auto* widget = about.findChild<QWidget*>(control);
    QVERIFY(widget);

    const QRect area = widget->geometry();
    // Grabs from the window and not from the control, so whatever lies behind or over the control
    // is in the image. The area is in the parent's coordinates, which fits only a direct child of
    // the window. RGB32 leaves no transparency to upset the pixel comparison.
    const QImage drawn = about.grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    QString text;
    // The control's kind decides how its text is taken away. A kind not handled here leaves text
    // empty and fails the check after the branches.
    if (auto* box = qobject_cast<QTextEdit*>(widget)) {
        text = box->toPlainText();
        box->clear();
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        text = label->text();
        label->clear();
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        text = button->text();
        button->setText(QString());
    }
    QVERIFY(!text.isEmpty());
    const QImage blank = about.grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    // The loop reads both images at the same x and y, so their sizes must agree.
    QCOMPARE(drawn.size(), blank.size());

    double strongest = 0;
    QColor textColour;
    QColor background;
    int textPixels = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            if (drawn.pixel(x, y) == blank.pixel(x, y)) {
                continue;
            }
            ++textPixels;
            // Each pixel is measured against the same place in the blank image, so the background
            // need not be one flat colour.
            const double ratio = contrast(drawn.pixelColor(x, y), blank.pixelColor(x, y));
            if (ratio > strongest) {
                strongest = ratio;
                textColour = drawn.pixelColor(x, y);
                background = blank.pixelColor(x, y);
            }
        }
    }
    // Guards the result: with no differing pixels strongest would stay 0 and both colours would be
    // unset, and a handful could be stray ones.
    QVERIFY2(textPixels > 20, qPrintable(QStringLiteral("%1 text pixels").arg(textPixels)));
    const QString figure = QStringLiteral("%1: text (%2,%3,%4) on (%5,%6,%7): %8 : 1")
                               .arg(control)
                               .arg(textColour.red())
                               .arg(textColour.green())
                               .arg(textColour.blue())
                               .arg(background.red())
                               .arg(background.green())
                               .arg(background.blue())
                               .arg(strongest, 0, 'f', 2);
    // Printed for passing rows too, so the measured ratio is in the log either way.
    qInfo().noquote() << figure;
    // The unrounded ratio is compared, so 4.497 is shown as 4.50 and still fails.
    QVERIFY2(strongest >= 4.5, qPrintable(figure));
}

QTEST_MAIN(AboutBoxTest)
#include "tst_about_box.moc"
