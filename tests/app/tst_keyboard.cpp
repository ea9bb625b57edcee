// Drags on the on-screen keyboard made of real press, move and release events, with the exact
// messages at the output device and the looks of the keys.
#define QTEST_QPA_MOUSE_HANDLING
#include "PlayingWindow.h"

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <array>
#include <utility>

namespace {
// No key has a negative index, so as an expected key this value also means that every key must be
// up.
constexpr int Margin = -1;  // the container around the keys, where no key is

// Builds the exact messages expected for one channel, in the order of the list. Velocity 0 makes
// them releases, since a note-on with velocity 0 counts as a note-off: notes(0, {36, 38}, 0) is
// {144, 36, 0, 0} and then {144, 38, 0, 0}.
std::vector<Sent> notes(int channel, std::initializer_list<int> list, int velocity) {
    std::vector<Sent> result;
    for (int n : list) {
        // 144 (0x90) is the note-on status of the first channel. The channel counts from 0, so 15
        // gives 159.
        result.push_back({144 + channel, n, velocity, 0});
    }
    return result;
}
}  // namespace

// Each test opens a PlayingWindow of its own, so no held note or pressed key carries over. A slot
// ending in _data fills the rows for the slot of the same name, which Qt Test then runs once per
// row.
class KeyboardTest : public QObject {
    Q_OBJECT

private slots:
    void drag_sounds_each_key_entered_and_the_drop_releases_them_data();
    void drag_sounds_each_key_entered_and_the_drop_releases_them();
    void keys_stay_down_until_the_drop();
    void a_drag_ending_off_the_keys_releases_nothing_until_a_later_drop();
    void volume_zero_plays_velocity_zero();
    void a_channel_without_octave_plays_from_note_zero();
    void black_keys_lie_above_white_keys();
    void every_pixel_of_a_row_is_on_the_key_the_edge_table_puts_there_data();
    void every_pixel_of_a_row_is_on_the_key_the_edge_table_puts_there();
    void the_pointer_shows_the_quaver_for_the_length_of_a_drag();
    void keyboard_releases_every_recorded_note();
    void a_drag_whose_release_is_lost_ends_and_the_next_press_plays_data();
    void a_drag_whose_release_is_lost_ends_and_the_next_press_plays();
    void a_key_that_is_down_looks_clearly_sunken_data();
    void a_key_that_is_down_looks_clearly_sunken();
    void a_note_shows_on_the_key_of_the_selected_channel_that_plays_it_data();
    void a_note_shows_on_the_key_of_the_selected_channel_that_plays_it();
};

// The played column holds note numbers. With the first channel's base note of 36, key 0 is 36 and
// key 64 is 100. Keys that get no move event of their own stay silent, so 0 to 2 gives no 37.
void KeyboardTest::drag_sounds_each_key_entered_and_the_drop_releases_them_data() {
    QTest::addColumn<QList<int>>("path");  // keys moved over after pressing on the first
    QTest::addColumn<QList<int>>("played");

    QTest::newRow("press and small move within key 0") << QList<int>{0, 0} << QList<int>{36};
    QTest::newRow("0 over 1 to 2") << QList<int>{0, 1, 2} << QList<int>{36, 37, 38};
    QTest::newRow("0 to 2") << QList<int>{0, 2} << QList<int>{36, 38};
    // Coming back to a key from another key sounds it again, so 36 is played twice and must be
    // released twice.
    QTest::newRow("0 to 1 and back to 0") << QList<int>{0, 1, 0} << QList<int>{36, 37, 36};
    // The margin does not count as leaving the key: coming back from it to the same key sounds
    // nothing new.
    QTest::newRow("0 to the margin and back to 0") << QList<int>{0, Margin, 0} << QList<int>{36};
    QTest::newRow("the top and bottom keys") << QList<int>{64, 63, 0} << QList<int>{100, 99, 36};
}

void KeyboardTest::drag_sounds_each_key_entered_and_the_drop_releases_them() {
    QFETCH(QList<int>, path);
    QFETCH(QList<int>, played);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // Drops whatever opening the window sent, so that the comparison below sees the drag alone.
    w.takeSent();

    w.pressKey(path.first());
    // The offset flips between (1, -1) and (-1, 1), so two steps in a row on one key land on
    // different pixels and stay real moves.
    QPoint nudge(1, -1);
    for (int step : path.mid(1)) {
        if (step == Margin) {
            // The keys begin 6 pixels in from the left and the top, so (2, 2) lies on no key.
            QTest::mouseMove(w.window->Panel3D3, QPoint(2, 2));
        } else {
            QTest::mouseMove(w.key(step), w.onKey(step) + nudge);
            nudge = -nudge;
        }
    }
    w.releaseOnKey(path.last());

    std::vector<Sent> expected = notes(0, {}, 100);
    for (int n : played) {
        expected.push_back({144, n, 100, 0});
    }
    // Releases come in the order the notes were sounded, one for each sounding. The path 0, 1, 0
    // therefore ends with 36, 37, 36 at velocity 0, six messages in all.
    for (int n : played) {
        expected.push_back({144, n, 0, 0});
    }
    QCOMPARE(w.takeSent(), expected);
    for (int i = 0; i < Keyboard::KeyCount; ++i) {
        QVERIFY2(!w.keyboard().isKeyDown(i), qPrintable(QStringLiteral("key %1").arg(i)));
    }
    QVERIFY(w.keyboard().HeldNotes().empty());
}

// Follows the bevel through a drag: BevelNone while a key is down, BevelRaised once the drop has
// let it up.
void KeyboardTest::keys_stay_down_until_the_drop() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.pressKey(0);
    w.moveToKey(1);
    w.moveToKey(2);
    w.moveToKey(7);
    for (int i : {0, 1, 2, 7}) {
        QCOMPARE(w.key(i)->BevelOuter(), KeyPanel::BevelNone);
    }
    // The pointer jumps from key 2 to key 7 with no event between them, and the keys it skipped
    // are not filled in.
    QCOMPARE(w.key(3)->BevelOuter(), KeyPanel::BevelRaised);
    w.releaseOnKey(7);
    for (int i : {0, 1, 2, 7}) {
        QCOMPARE(w.key(i)->BevelOuter(), KeyPanel::BevelRaised);
    }
}

// The held notes outlive the drag that played them. Three drags build up one list here, and only
// the drop on a key empties it.
void KeyboardTest::a_drag_ending_off_the_keys_releases_nothing_until_a_later_drop() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    w.pressKey(0);
    w.moveToKey(1);
    QTest::mouseMove(w.window->Panel3D3, QPoint(2, 2));
    QTest::mouseRelease(w.window->Panel3D3, Qt::LeftButton, {}, QPoint(2, 2));
    // Just the two note-ons: letting go on the margin must send no release.
    QCOMPARE(w.takeSent(), notes(0, {36, 37}, 100));
    QVERIFY(w.keyboard().isKeyDown(0));
    QVERIFY(w.keyboard().isKeyDown(1));
    QCOMPARE(w.keyboard().HeldNotes().size(), 2u);

    // A drag released outside the window releases nothing either.
    w.pressKey(5);
    // The position is in window coordinates, so it lies beyond the top left corner.
    QTest::mouseMove(w.window.get(), QPoint(-20, -20));
    QTest::mouseRelease(w.window.get(), Qt::LeftButton, {}, QPoint(-20, -20));
    QCOMPARE(w.takeSent(), notes(0, {41}, 100));

    w.pressKey(9);
    w.releaseOnKey(9);
    // The new note sounds first, then the drop releases the notes of all three drags, oldest
    // first: 36 and 37, then 41, then 45.
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{144, 45, 100, 0},
                                              {144, 36, 0, 0},
                                              {144, 37, 0, 0},
                                              {144, 41, 0, 0},
                                              {144, 45, 0, 0}}));
    for (int i : {0, 1, 5, 9}) {
        QVERIFY(!w.keyboard().isKeyDown(i));
    }
}

void KeyboardTest::volume_zero_plays_velocity_zero() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // Set before takeSent, so that anything the control itself sends is not counted as part of the
    // drag.
    w.controls().ScrollVolume->setValue(0);
    w.takeSent();
    w.pressKey(12);
    w.moveToKey(13);
    w.releaseOnKey(13);
    // At volume 0 a note-on looks just like a release, yet both must go out: the first pair comes
    // from pressing and moving, the second from the drop.
    QCOMPARE(
        w.takeSent(),
        (std::vector<Sent>{{144, 48, 0, 0}, {144, 49, 0, 0}, {144, 48, 0, 0}, {144, 49, 0, 0}}));
}

void KeyboardTest::a_channel_without_octave_plays_from_note_zero() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // The control counts from 0, so 15 gives status 144 + 15 = 159. The base note there is 0,
    // which makes the note equal to the key's index.
    w.controls().ScrollMIDIChannel->setValue(15);
    w.takeSent();
    w.pressKey(0);
    w.moveToKey(64);
    w.releaseOnKey(64);
    QCOMPARE(
        w.takeSent(),
        (std::vector<Sent>{{159, 0, 100, 0}, {159, 64, 100, 0}, {159, 0, 0, 0}, {159, 64, 0, 0}}));
}

void KeyboardTest::black_keys_lie_above_white_keys() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    // Key 1 overlaps the upper parts of keys 0 and 2; its centre is on both.
    KeyPanel* black = w.key(1);
    const QPoint centre = black->geometry().center();
    // Shows that the press below is ambiguous without a stacking order. By the edge table key 1
    // covers x 13 to 21 and key 0 covers x 6 to 18, so the centre at x 17 is on key 0 too.
    QVERIFY(w.key(0)->geometry().contains(centre) || w.key(2)->geometry().contains(centre));
    QVERIFY(black->geometry().top() == w.key(0)->geometry().top());
    // With QTEST_QPA_MOUSE_HANDLING the event goes in at the window and is delivered by position,
    // so it reaches key 1 only if that key is on top there.
    QTest::mousePress(w.key(1), Qt::LeftButton, {}, black->rect().center());
    QTest::mouseRelease(w.key(1), Qt::LeftButton, {}, black->rect().center());
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{144, 37, 100, 0}, {144, 37, 0, 0}}));
    // The lookup a drag uses takes container coordinates, the same ones geometry() gives, and has
    // to agree with the stacking that a press meets.
    QCOMPARE(w.keyboard().keyAt(centre), 1);
    QCOMPARE(QApplication::widgetAt(black->mapToGlobal(black->rect().center())), black);
}

namespace {

// The keys' left edges inside their container, in twips, as the keyboard's design gives them;
// at 15 twips a pixel. White keys are 195 x 495 twips, black ones 135 x 300, all with their top
// 90 twips down, black ones above white ones.
// clang-format off
constexpr std::array<std::pair<int, int>, 38> WhiteEdges{{
    {0, 90}, {2, 270}, {4, 450}, {5, 630}, {7, 810}, {9, 990}, {11, 1170}, {12, 1350},
    {14, 1530}, {16, 1710}, {17, 1890}, {19, 2070}, {21, 2250}, {23, 2430}, {24, 2610},
    {26, 2790}, {28, 2970}, {29, 3135}, {31, 3315}, {33, 3495}, {35, 3675}, {36, 3855},
    {38, 4035}, {40, 4215}, {41, 4395}, {43, 4575}, {45, 4740}, {47, 4920}, {48, 5100},
    {50, 5280}, {52, 5460}, {53, 5640}, {55, 5820}, {57, 6000}, {59, 6180}, {60, 6360},
    {62, 6540}, {64, 6720}}};
// No index is in both tables, and together they hold each of 0 to 64. All edges are multiples of
// 15, so the division to pixels loses nothing.
constexpr std::array<std::pair<int, int>, 27> BlackEdges{{
    {1, 195}, {3, 360}, {6, 735}, {8, 900}, {10, 1095}, {13, 1455}, {15, 1635}, {18, 1980},
    {20, 2160}, {22, 2340}, {25, 2715}, {27, 2895}, {30, 3240}, {32, 3420}, {34, 3600},
    {37, 3960}, {39, 4140}, {42, 4515}, {44, 4695}, {46, 5025}, {49, 5220}, {51, 5400},
    {54, 5745}, {56, 5940}, {58, 6120}, {61, 6480}, {63, 6660}}};
// clang-format on
constexpr int TwipsPerPixel = 15;

// The keys the table puts at a pixel of the container: the black ones there if any, else the
// white ones (two where neighbours overlap by a pixel), else none.
QList<int> keysAt(QPoint p) {
    // Collects every key of one table that covers the point; the caller decides which table wins.
    const auto on = [&](const auto& edges, int width, int height) {
        QList<int> found;
        for (const auto& [index, left] : edges) {
            // Key 0 becomes left 6, top 6, 13 wide and 33 high. QRect::contains counts the border
            // pixels, so it covers x 6 to 18 and y 6 to 38.
            const QRect key(left / TwipsPerPixel, 90 / TwipsPerPixel, width / TwipsPerPixel,
                            height / TwipsPerPixel);
            if (key.contains(p)) {
                found << index;
            }
        }
        return found;
    };
    const QList<int> black = on(BlackEdges, 135, 300);
    // At (18, 16) this gives key 1 alone. At (18, 32), below the black keys, it gives keys 0 and
    // 2, as key 0 ends and key 2 begins at x 18.
    return black.isEmpty() ? on(WhiteEdges, 195, 495) : black;
}

}  // namespace

// The rows sit on both sides of each boundary. Keys start at y 6; black ones are 20 pixels high
// and end at 25, white ones are 33 high and end at 38.
void KeyboardTest::every_pixel_of_a_row_is_on_the_key_the_edge_table_puts_there_data() {
    QTest::addColumn<int>("y");  // pixels down the container
    QTest::newRow("just above the keys") << 5;
    QTest::newRow("the keys' top row") << 6;
    QTest::newRow("through the black keys") << 16;
    QTest::newRow("the black keys' last row") << 25;
    QTest::newRow("below the black keys") << 32;
    QTest::newRow("the white keys' last row") << 38;
    QTest::newRow("below the keys") << 39;
}

// Along the whole row, what a press there reaches (the key drawn on top) and what a drag there
// plays are the key the table puts there.
void KeyboardTest::every_pixel_of_a_row_is_on_the_key_the_edge_table_puts_there() {
    QFETCH(int, y);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    QWidget* container = w.key(0)->parentWidget();
    // 467 x 45 pixels. Every row tested, down to y 39, is therefore inside the container.
    QCOMPARE(container->size(), QSize(7005 / TwipsPerPixel, 675 / TwipsPerPixel));
    QStringList wrong;
    for (int x = 0; x < container->width(); ++x) {
        const QPoint p(x, y);
        const QList<int> expected = keysAt(p);
        int drawn = -1;
        // childAt gives the deepest widget at the point, which may lie inside a key, so this
        // climbs through the parents until one is a key. On the bare container childAt gives null
        // and drawn stays -1.
        for (QWidget* at = container->childAt(p); at && drawn < 0; at = at->parentWidget()) {
            for (int i = 0; i < Keyboard::KeyCount; ++i) {
                drawn = at == w.key(i) ? i : drawn;
            }
            if (at == container) {
                break;
            }
        }
        const int played = w.keyboard().keyAt(p);
        // Where two white keys overlap, either index is accepted. Where the table has no key, only
        // -1 is.
        const auto fits = [&](int key) {
            return expected.isEmpty() ? key == -1 : expected.contains(key);
        };
        if (!fits(drawn) || !fits(played)) {
            QStringList want;
            for (const int key : expected) {
                want << QString::number(key);
            }
            wrong << QStringLiteral("x %1: drawn %2, played %3, the table's %4")
                         .arg(x)
                         .arg(drawn)
                         .arg(played)
                         .arg(want.isEmpty() ? QStringLiteral("none")
                                             : want.join(QStringLiteral(" or ")));
        }
    }
    // Misfits are gathered along the whole row instead of stopping at the first; ten are enough to
    // show the pattern.
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.mid(0, 10).join(QStringLiteral("; "))));
}

void KeyboardTest::the_pointer_shows_the_quaver_for_the_length_of_a_drag() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // The override cursor belongs to the whole application, so one left over from before would
    // make the checks below meaningless.
    QVERIFY(!QApplication::overrideCursor());
    w.pressKey(0);
    w.moveToKey(1);
    const QCursor* cursor = QApplication::overrideCursor();
    QVERIFY(cursor);
    QCOMPARE(cursor->pixmap().size(), QSize(32, 32));
    QVERIFY(!cursor->pixmap().toImage().isNull());
    QTest::mouseMove(w.window->Panel3D3, QPoint(2, 2));
    QTest::mouseRelease(w.window->Panel3D3, Qt::LeftButton, {}, QPoint(2, 2));
    // The pointer follows the drag, not the notes: a release on the margin leaves notes held but
    // still has to bring the plain pointer back.
    QVERIFY(!QApplication::overrideCursor());
}

void KeyboardTest::keyboard_releases_every_recorded_note() {
    // Far beyond the 750 notes a fixed record would keep: every note sounded is released.
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    // Has to stay a compile-time constant, because std::size_t{KeyChanges + 1} would not accept a
    // run-time int without a cast.
    constexpr int KeyChanges = 2000;
    w.pressKey(0);
    for (int change = 1; change <= KeyChanges; ++change) {
        // Odd changes go to key 1, even ones to key 0. As 2000 is even, the drag ends on key 0,
        // where it is dropped.
        w.moveToKey(change % 2 == 1 ? 1 : 0);
    }
    // One entry more than the changes, for the press itself: 2001. Repeats of the same note are
    // not merged.
    QCOMPARE(w.keyboard().HeldNotes().size(), std::size_t{KeyChanges + 1});
    w.releaseOnKey(0);

    const std::vector<Sent> sent = w.takeSent();
    QCOMPARE(sent.size(), 2 * std::size_t{KeyChanges + 1});
    // The first 2001 messages are the note-ons and the next 2001 their releases in the same order,
    // so note k is released by message 2001 + k.
    for (int k = 0; k <= KeyChanges; ++k) {
        const int note = 36 + k % 2;
        QCOMPARE(sent[static_cast<std::size_t>(k)], (Sent{144, note, 100, 0}));
        QCOMPARE(sent[static_cast<std::size_t>(KeyChanges + 1 + k)], (Sent{144, note, 0, 0}));
    }
    QVERIFY(!w.keyboard().isKeyDown(0));
    QVERIFY(!w.keyboard().isKeyDown(1));
    QVERIFY(w.keyboard().HeldNotes().empty());
}

void KeyboardTest::a_drag_whose_release_is_lost_ends_and_the_next_press_plays_data() {
    QTest::addColumn<bool>("boxOpens");
    QTest::newRow("a message box opens and takes the release") << true;
    QTest::newRow("the release never arrives") << false;
}

void KeyboardTest::a_drag_whose_release_is_lost_ends_and_the_next_press_plays() {
    // Without the box no release is sent at all, and the next press simply follows the last move.
    QFETCH(bool, boxOpens);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    w.pressKey(0);
    w.moveToKey(2);
    if (boxOpens) {
        // As when the input device vanishes mid-drag: the box blocks the window, and the
        // release of the button is not delivered to the keys.
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Velmoro"), QStringLiteral("gone"),
                        QMessageBox::Ok, w.window.get());
        box.setWindowModality(Qt::ApplicationModal);
        // show() rather than exec(), so that the test goes on and can send the release while the
        // box blocks the window.
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QVERIFY(!QApplication::overrideCursor());  // the box has the plain pointer
        w.releaseOnKey(2);
        box.button(QMessageBox::Ok)->click();
        QTRY_VERIFY(!box.isVisible());
    }
    // No release is among the messages, so both notes are still held in either row.
    QCOMPARE(w.takeSent(), notes(0, {36, 38}, 100));
    QVERIFY(w.keyboard().isKeyDown(0));
    QVERIFY(w.keyboard().isKeyDown(2));

    // The next press is a new drag that adds to the list; its drop releases everything.
    w.pressKey(4);
    // The held notes are neither released nor sounded again by the new press.
    QCOMPARE(w.takeSent(), notes(0, {40}, 100));
    QVERIFY(QApplication::overrideCursor());
    w.releaseOnKey(4);
    QCOMPARE(w.takeSent(), notes(0, {36, 38, 40}, 0));
    // Override cursors are stacked, so one drop clears the pointer only if the lost drag has not
    // left its own cursor beneath the new one.
    QVERIFY(!QApplication::overrideCursor());
    for (int i : {0, 2, 4}) {
        QVERIFY(!w.keyboard().isKeyDown(i));
    }
}

void KeyboardTest::a_key_that_is_down_looks_clearly_sunken_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QColor>("background");
    QTest::newRow("white key") << 0 << QColor(Qt::white);
    QTest::newRow("black key") << 1 << QColor(Qt::black);
}

void KeyboardTest::a_key_that_is_down_looks_clearly_sunken() {
    QFETCH(int, index);
    QFETCH(QColor, background);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    KeyPanel* key = w.key(index);
    const QImage up = key->grab().toImage();
    // Sets the key's look directly, without a drag, so the two pictures differ in nothing but the
    // key's state.
    w.keyboard().setKeyDown(index, true);
    const QImage down = key->grab().toImage();

    // Most of the key changes, not just its edge; its colour and bevel settings stay the design's.
    QCOMPARE(down.size(), up.size());
    int changed = 0;
    for (int y = 0; y < up.height(); ++y) {
        for (int x = 0; x < up.width(); ++x) {
            changed += up.pixel(x, y) != down.pixel(x, y);
        }
    }
    const int all = up.width() * up.height();
    // Three quarters in whole numbers, with no rounding. At one image pixel per screen pixel,
    // white key 0 has 13 x 33 = 429, of which at least 322 must change.
    QVERIFY2(changed * 4 >= all * 3,
             qPrintable(QStringLiteral("%1 of %2 pixels differ").arg(changed).arg(all)));
    QCOMPARE(key->background(), background);
    QCOMPARE(key->BevelOuter(), KeyPanel::BevelNone);
    w.keyboard().setKeyDown(index, false);
    QCOMPARE(key->BevelOuter(), KeyPanel::BevelRaised);
    // Going up again must restore the picture exactly, with no trace of the sunken look.
    QCOMPARE(key->grab().toImage(), up);
}

// The key is the note minus the selected channel's base note, if that falls within 0 to 64: with
// base 48, note 112 is key 64 and note 113 has none. Base 120 reaches the highest MIDI note, 127,
// at key 7.
void KeyboardTest::a_note_shows_on_the_key_of_the_selected_channel_that_plays_it_data() {
    QTest::addColumn<int>("baseNote");  // of the selected channel, 3; channel 1 stays at 0
    QTest::addColumn<int>("note");
    QTest::addColumn<int>("key");  // Margin: none

    QTest::newRow("the base note is key 0") << 48 << 48 << 0;
    QTest::newRow("the top key") << 48 << 112 << 64;
    QTest::newRow("just below the keys") << 48 << 47 << Margin;
    QTest::newRow("just above the keys") << 48 << 113 << Margin;
    QTest::newRow("base note 0, note 0") << 0 << 0 << 0;
    QTest::newRow("base note 0, note 64") << 0 << 64 << 64;
    QTest::newRow("base note 0, note 65") << 0 << 65 << Margin;
    QTest::newRow("top base note, top note") << 120 << 127 << 7;
}

void KeyboardTest::a_note_shows_on_the_key_of_the_selected_channel_that_plays_it() {
    QFETCH(int, baseNote);
    QFETCH(int, note);
    QFETCH(int, key);
    PlayingWindow w;
    // Channels count from 0 here, so 2 is channel 3.
    w.state().CurrentChannel = 2;
    w.state().ChannelBaseNote[2] = static_cast<std::int16_t>(baseNote);
    // Tells the channels apart: if this base note were used by mistake, note 48 would light key 48
    // instead of key 0.
    w.state().ChannelBaseNote[0] = 0;

    w.keyboard().showNote(note, true);
    for (int i = 0; i < Keyboard::KeyCount; ++i) {
        // Checks both ways at once: the expected key is down and every other is up. For Margin no
        // index matches, so all must be up.
        QVERIFY2(w.keyboard().isKeyDown(i) == (i == key),
                 qPrintable(QStringLiteral("key %1").arg(i)));
    }
    // Also runs for notes that have no key, where switching off must change nothing.
    w.keyboard().showNote(note, false);
    for (int i = 0; i < Keyboard::KeyCount; ++i) {
        QVERIFY2(!w.keyboard().isKeyDown(i), qPrintable(QStringLiteral("key %1").arg(i)));
    }
}

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(KeyboardTest)
#include "tst_keyboard.moc"
