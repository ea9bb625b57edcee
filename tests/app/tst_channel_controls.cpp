// Start-up state, channel controls and the scroll bar notifications, driven by real key and
// pointer events on the controls of a window loaded on loopback devices.
#define QTEST_QPA_MOUSE_HANDLING
#include "PlayingWindow.h"

#include "channel/PatchNames.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTest>

#include <cstdlib>

namespace {
// QScrollBar's own initStyleOption is protected, so a test cannot call it; this rebuilds the same
// description of the bar from its public getters. partOf() hands it to the style to find the thumb
// and the trough.
QStyleOptionSlider sliderOption(const QScrollBar* bar) {
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar->orientation();
    // Set whatever the bar's orientation is, so the option fits horizontal bars only; the pan and
    // volume bars passed here are dragged and clicked sideways.
    option.state |= QStyle::State_Horizontal;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    // Position and value are separate because they differ during a drag: the thumb is drawn at the
    // position while the value waits for the release.
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    return option;
}

// The rectangle is in the bar's own coordinates, which is what the QTest mouse functions take. It
// depends on where the thumb stands at the time of the call, so ask for it after setting the
// value, not before.
QRect partOf(const QScrollBar* bar, QStyle::SubControl part) {
    const QStyleOptionSlider option = sliderOption(bar);
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
}

// A dark theme as desktops give it: light text on dark faces, in every colour group.
QPalette darkPalette() {
    // setColor() without a group argument sets the active, inactive and disabled groups together,
    // so labels look the same whether or not the window has the focus.
    QPalette dark;
    const QColor face(0x35, 0x35, 0x35);
    const QColor text(0xEE, 0xEE, 0xEE);
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Button, QPalette::Base,
                                     QPalette::AlternateBase, QPalette::ToolTipBase}) {
        // Base is a shade darker than the other faces. Text against it differs in lightness by 238
        // - 42 = 196, and against the other faces by 238 - 53 = 185; both are beyond the 128 that
        // the value box test asks for.
        dark.setColor(role, role == QPalette::Base ? QColor(0x2A, 0x2A, 0x2A) : face);
    }
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text,
                                     QPalette::ToolTipText, QPalette::BrightText}) {
        dark.setColor(role, text);
    }
    return dark;
}

// Expected control changes for controller 10, pan, one per value and in the given order. The
// channel counts from 0: pans(0, {74}) gives {176, 10, 74, 0}.
std::vector<Sent> pans(int channel, std::initializer_list<int> values) {
    std::vector<Sent> result;
    for (int v : values) {
        result.push_back({176 + channel, 10, v, 0});
    }
    return result;
}
}  // namespace

// Each test loads a PlayingWindow of its own, so it begins from the start-up state and no test
// depends on another. Loading already sends two messages; tests that check later traffic call
// takeSent() first, which empties the record, so that their expectations list only what their own
// steps cause.
class ChannelControlsTest : public QObject {
    Q_OBJECT

private slots:
    void startup_sends_program_change_then_pan_and_shows_the_defaults();
    void startup_leaves_every_other_channel_at_zero();
    void channel_switch_to_a_channel_never_set_up();
    void channel_tables_change_only_for_the_selected_channel();
    void choosing_a_patch_sends_its_program_change_on_the_channel();
    void choosing_the_entry_already_shown_sends_it_again();
    void selecting_from_code_clicks_on_a_change_and_again_only_when_asked();
    void a_channel_change_sends_a_program_change_only_when_the_entry_changes();
    void dragging_the_pan_thumb_sends_one_pan_per_scroll_and_one_at_release();
    void a_click_in_the_pan_trough_moves_it_by_ten_and_sends_one_pan();
    void setting_a_bar_to_its_own_value_raises_nothing();
    void moving_the_volume_bar_sends_nothing_and_sets_the_next_velocity();
    // Qt Test finds the rows by name: this slot must be called like the test with _data added, and
    // it runs before the test does.
    void value_boxes_show_their_numbers_in_every_theme_data();
    void value_boxes_show_their_numbers_in_every_theme();
};

void ChannelControlsTest::startup_sends_program_change_then_pan_and_shows_the_defaults() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // The same two messages seen twice: as numbers, then as wire bytes. 192 is 0xC0, program
    // change on the first channel, and has one data byte, so its wire form is two bytes long; 176,
    // 10, 64 is 0xB0 0x0A 0x40.
    QCOMPARE(w.sent(), (std::vector<Sent>{{192, 0, 0, 0}, {176, 10, 64, 0}}));
    QCOMPARE(w.output->wireMessages(),
             (std::vector<std::vector<int>>{{0xC0, 0x00}, {0xB0, 0x0A, 0x40}}));
    ChannelControls& c = w.controls();
    QCOMPARE(c.MidiChannelOutLabel->text(), QStringLiteral("1"));  // no channel handling ran
    QCOMPARE(c.LabelVolume->text(), QStringLiteral(" 100"));
    QCOMPARE(c.LabelOctave->text(), QStringLiteral(" 3"));
    QCOMPARE(c.ComboPatch->currentText(), QStringLiteral("Acoustic Grand Piano"));
    QCOMPARE(c.ComboPatch->count(), 128);
    QCOMPARE(c.ScrollPan->value(), 64);
    QCOMPARE(w.window->focusWidget(), c.ComboPatch);
    QVERIFY(!c.ComboPatch->isEditable());
}

void ChannelControlsTest::startup_leaves_every_other_channel_at_zero() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    const ChannelState& s = w.state();
    QCOMPARE(s.CurrentChannel, 0);
    QCOMPARE(s.CurrentVolume, 100);
    QCOMPARE(s.ChannelPatch[0], 0);
    QCOMPARE(s.ChannelPan[0], 64);
    // Octave 3 times 12 semitones: the first key of the on-screen keyboard plays note 36.
    QCOMPARE(s.ChannelBaseNote[0], 36);
    // Starts at 1 because start-up fills in the tables for channel 0 alone. The zeros matter
    // later: switching to such a channel makes the keyboard play from note 0.
    for (int c = 1; c < ChannelState::ChannelCount; ++c) {
        QCOMPARE(s.ChannelPatch[c], 0);
        QCOMPARE(s.ChannelPan[c], 0);
        QCOMPARE(s.ChannelBaseNote[c], 0);
    }
}

void ChannelControlsTest::channel_switch_to_a_channel_never_set_up() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ChannelControls& c = w.controls();
    w.takeSent();
    c.ScrollMIDIChannel->setFocus();
    // One key press is one single step, 0 to 1. The bar counts channels from 0 and the label from
    // 1, hence \" 2\" below.
    QTest::keyClick(c.ScrollMIDIChannel, Qt::Key_Right);

    QCOMPARE(c.ScrollMIDIChannel->value(), 1);
    QCOMPARE(c.MidiChannelOutLabel->text(), QStringLiteral(" 2"));
    QCOMPARE(c.ComboPatch->currentText(), QStringLiteral("Acoustic Grand Piano"));
    // The octave label and the pan bar keep what they showed for the previous channel, although
    // the tables hold 0 for this one; only the patch list follows a change of channel.
    QCOMPARE(c.LabelOctave->text(), QStringLiteral(" 3"));
    QCOMPARE(c.ScrollPan->value(), 64);
    // The list already shows the new channel's patch, so nothing is sent; no pan either.
    QCOMPARE(w.takeSent(), std::vector<Sent>{});

    // The keyboard now plays from the new channel's base note, 0.
    w.pressKey(0);
    // A release goes out as a note-on with velocity 0, not as a note-off, so both messages carry
    // status 145: 144 plus channel 1.
    w.releaseOnKey(0);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{145, 0, 100, 0}, {145, 0, 0, 0}}));
}

void ChannelControlsTest::channel_tables_change_only_for_the_selected_channel() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ChannelControls& c = w.controls();
    // The channel has to be chosen first, since the three controls below write into the table
    // entries of whichever channel is selected at that moment.
    c.ScrollMIDIChannel->setValue(1);
    c.ScrollOctave->setValue(1);
    c.ScrollPan->setValue(20);
    c.ComboPatch->select(7, PatchComboBox::IfAlreadySelected::Quiet);
    const ChannelState& s = w.state();
    // Octave 1 gives base note 1 * 12 = 12 for channel 1, while channel 0 keeps its 3 * 12 = 36.
    QCOMPARE(s.ChannelBaseNote[1], 12);
    QCOMPARE(s.ChannelBaseNote[0], 36);
    QCOMPARE(s.ChannelPan[1], 20);
    QCOMPARE(s.ChannelPan[0], 64);
    QCOMPARE(s.ChannelPatch[1], 7);
    QCOMPARE(s.ChannelPatch[0], 0);

    // Back on channel 1 the list follows the channel; the bars stay where they stand.
    w.takeSent();
    // The list shows 7 and channel 0 has patch 0, so the entry changes and its program change goes
    // out on channel 0.
    c.ScrollMIDIChannel->setValue(0);
    QCOMPARE(c.ComboPatch->currentIndex(), 0);
    // The bar still shows octave 1 while channel 0's base note is 36: after a change of channel
    // the tables, not the bars, tell what a channel plays.
    QCOMPARE(c.ScrollOctave->value(), 1);
    QCOMPARE(s.ChannelBaseNote[0], 36);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{192, 0, 0, 0}}));
}

void ChannelControlsTest::choosing_a_patch_sends_its_program_change_on_the_channel() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ChannelControls& c = w.controls();
    // Channel 9 still has patch 0, the one shown, so the switch alone changes nothing in the list.
    // Status 201 below is 192 + 9.
    c.ScrollMIDIChannel->setValue(9);
    w.takeSent();
    c.ComboPatch->setFocus();
    QTest::keyClick(c.ComboPatch, Qt::Key_End);  // the user picks the last entry
    QCOMPARE(c.ComboPatch->currentText(), QStringLiteral("Gunshot"));
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{201, 127, 0, 0}}));
    QCOMPARE(w.state().ChannelPatch[9], 127);
}

void ChannelControlsTest::choosing_the_entry_already_shown_sends_it_again() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ChannelControls& c = w.controls();
    // Moves away from entry 0, so that the resend below cannot be mistaken for the start-up's
    // program change.
    c.ComboPatch->select(5, PatchComboBox::IfAlreadySelected::Quiet);
    w.takeSent();

    c.ComboPatch->showPopup();
    QAbstractItemView* list = c.ComboPatch->view();
    QTRY_VERIFY(list->isVisible());
    // The index stays at 5, so a handler that listened only for index changes would miss this
    // choice; the user's confirmation itself has to cause the message.
    QTest::keyClick(list, Qt::Key_Return);  // confirms the highlighted entry, the one shown
    QTRY_VERIFY(!list->isVisible());
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{192, 5, 0, 0}}));

    // Choosing another entry through the list sends it once, not once per notification.
    c.ComboPatch->showPopup();
    QTRY_VERIFY(list->isVisible());
    QTest::keyClick(list, Qt::Key_Down);
    // This choice both changes the index, 5 to 6, and confirms an entry. Were each of the two to
    // send on its own, the record would hold {192, 6} twice.
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!list->isVisible());
    QCOMPARE(c.ComboPatch->currentIndex(), 6);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{192, 6, 0, 0}}));
}

void ChannelControlsTest::selecting_from_code_clicks_on_a_change_and_again_only_when_asked() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    PatchComboBox* combo = w.window->ComboPatch;
    w.takeSent();
    combo->select(5, PatchComboBox::IfAlreadySelected::Quiet);
    combo->select(5, PatchComboBox::IfAlreadySelected::Quiet);    // as a change of channel would
    combo->select(5, PatchComboBox::IfAlreadySelected::Click);    // as a received program change
    combo->select(128, PatchComboBox::IfAlreadySelected::Click);  // no such entry
    combo->select(-1, PatchComboBox::IfAlreadySelected::Click);
    // Five calls, two messages. The first select changes the entry from 0 to 5 and sends; the
    // second finds 5 already shown and stays quiet; the third finds the same but asks for the
    // click. 128 and -1 lie outside entries 0 to 127, so they send nothing and leave the selection
    // at 5.
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{192, 5, 0, 0}, {192, 5, 0, 0}}));
    QCOMPARE(combo->currentText(), QStringLiteral("Chorus Piano"));
    QCOMPARE(w.state().ChannelPatch[0], 5);
}

void ChannelControlsTest::a_channel_change_sends_a_program_change_only_when_the_entry_changes() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ChannelControls& c = w.controls();
    w.takeSent();
    // Every channel on patch 0: the list shows it already, and nothing overrides what another
    // source may have set on the synthesizer.
    for (int channel : {1, 2, 3, 1, 4, 6, 2}) {
        // The sequence goes up, down and back to channels already visited, so neither the
        // direction nor a second visit may cause a message.
        c.ScrollMIDIChannel->setValue(channel);
    }
    QCOMPARE(w.takeSent(), std::vector<Sent>{});

    // A program change 7 arrives for channel 3 while it is selected: the list follows and the
    // patch handling sends it. Channel 2 then differs from what the list shows, and so does 3.
    c.ScrollMIDIChannel->setValue(2);
    // Status 194 is 192 + 2: the bar's value 2 is the channel that the comment above calls 3.
    QVERIFY(w.input->inject({194, 7}));
    // The injected message is handled through the event loop rather than inside inject(), so the
    // test waits until something has been sent before it compares.
    QTRY_VERIFY(!w.sent().empty());
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{194, 7, 0, 0}}));
    // Channel index 1 has patch 0 and the list shows 7, so the entry changes and {193, 0} goes
    // out. Going back to index 2 changes it from 0 to 7 and sends {194, 7}.
    c.ScrollMIDIChannel->setValue(1);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{193, 0, 0, 0}}));
    c.ScrollMIDIChannel->setValue(2);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{194, 7, 0, 0}}));
    QCOMPARE(c.ComboPatch->currentText(), QStringLiteral("Clavinet"));
}

void ChannelControlsTest::dragging_the_pan_thumb_sends_one_pan_per_scroll_and_one_at_release() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ScrollBar* pan = w.controls().ScrollPan;
    // The thumb starts at 20 so that it has room to the right. This has to come before partOf()
    // below, which reads the thumb's present place.
    pan->setValue(20);
    w.takeSent();
    QSignalSpy scrolls(pan, &ScrollBar::Scroll);
    QSignalSpy changes(pan, &ScrollBar::Change);

    QPoint at = partOf(pan, QStyle::SC_ScrollBarSlider).center();
    QTest::mousePress(pan, Qt::LeftButton, {}, at);
    // How many values three pixels are worth depends on the style and the bar's width, so the
    // positions reached are recorded during the drag and become the expectation instead of fixed
    // numbers.
    std::vector<int> positions;
    for (int step = 0; step < 4; ++step) {
        at += QPoint(3, 0);
        QTest::mouseMove(pan, at);
        positions.push_back(pan->sliderPosition());
    }
    QCOMPARE(pan->value(), 20);  // the value follows only at release
    QTest::mouseRelease(pan, Qt::LeftButton, {}, at);

    QCOMPARE(scrolls.count(), 4);
    QCOMPARE(changes.count(), 1);
    std::vector<Sent> expected;
    expected.reserve(positions.size() + 1);
    for (int v : positions) {
        expected.push_back({176, 10, v, 0});
    }
    // The release sends the last position once more, as the bar's Change: positions a, b, c, d
    // give the messages a, b, c, d, d, five for four steps.
    expected.push_back({176, 10, positions.back(), 0});
    QCOMPARE(w.takeSent(), expected);
    QCOMPARE(pan->value(), positions.back());
    QCOMPARE(w.state().ChannelPan[0], positions.back());
    // Without this, a drag that moved nothing to the right could still match its own recorded
    // positions.
    QVERIFY(positions.front() > 20);
}

void ChannelControlsTest::a_click_in_the_pan_trough_moves_it_by_ten_and_sends_one_pan() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ScrollBar* pan = w.controls().ScrollPan;
    w.takeSent();
    QSignalSpy scrolls(pan, &ScrollBar::Scroll);
    const QRect trough = partOf(pan, QStyle::SC_ScrollBarAddPage);
    // An empty rectangle would mean that the style has no trough there, and a click at its centre
    // would test nothing.
    QVERIFY(!trough.isEmpty());
    QTest::mouseClick(pan, Qt::LeftButton, {}, trough.center());
    // One page step up from the start-up value: 64 + 10 = 74. It counts as a Change without a
    // Scroll, so a single pan goes out.
    QCOMPARE(pan->value(), 74);
    QCOMPARE(scrolls.count(), 0);
    QCOMPARE(w.takeSent(), pans(0, {74}));

    // The other bars move by one.
    ScrollBar* volume = w.controls().ScrollVolume;
    QTest::mouseClick(volume, Qt::LeftButton, {},
                      partOf(volume, QStyle::SC_ScrollBarSubPage).center());
    // The page step of this bar is 1, so a click left of the thumb gives 100 - 1 = 99, and volume
    // has no message of its own.
    QCOMPARE(volume->value(), 99);
    QVERIFY(w.takeSent().empty());
}

void ChannelControlsTest::setting_a_bar_to_its_own_value_raises_nothing() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ChannelControls& c = w.controls();
    w.takeSent();
    QSignalSpy changes(c.ScrollPan, &ScrollBar::Change);
    QSignalSpy scrolls(c.ScrollPan, &ScrollBar::Scroll);
    c.ScrollPan->setValue(64);
    c.ScrollMIDIChannel->setValue(0);
    // QAbstractSlider bounds the value to its range, so this is a real change from 64 to 127, and
    // the next call then sets what is already there. Of the three pan calls only this one may
    // raise Change.
    c.ScrollPan->setValue(500);  // beyond the range: 127
    c.ScrollPan->setValue(127);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(scrolls.count(), 0);
    // The channel handling writes a leading space, as in \" 2\"; the bare \"1\" from start-up
    // shows that it did not run.
    QCOMPARE(c.MidiChannelOutLabel->text(), QStringLiteral("1"));
    QCOMPARE(w.takeSent(), pans(0, {127}));
}

void ChannelControlsTest::moving_the_volume_bar_sends_nothing_and_sets_the_next_velocity() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ChannelControls& c = w.controls();
    w.takeSent();
    c.ScrollVolume->setFocus();
    QTest::keyClick(c.ScrollVolume, Qt::Key_Left);
    QTest::keyClick(c.ScrollVolume, Qt::Key_Left);
    QCOMPARE(c.LabelVolume->text(), QStringLiteral(" 98"));
    QVERIFY(w.takeSent().empty());
    w.pressKey(2);
    // Key 2 from base note 36 is note 38, and the velocity is the volume after two steps down: 100
    // - 2 = 98.
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{144, 38, 98, 0}}));
    w.releaseOnKey(2);
}

void ChannelControlsTest::value_boxes_show_their_numbers_in_every_theme_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("the default palette") << false;
    // The palette is paired with Fusion because that style draws from the palette, whereas a
    // platform's native style may ignore it.
    QTest::newRow("a dark palette, Fusion") << true;
}

void ChannelControlsTest::value_boxes_show_their_numbers_in_every_theme() {
    QFETCH(bool, dark);
    const QPalette before = QApplication::palette();
    const QString styleBefore = QApplication::style()->name();
    // Style and palette belong to the whole application, so they must go back on every way out,
    // including the early return of a failed QVERIFY. Declared before the window, the guard runs
    // after the window is destroyed.
    const auto restore = qScopeGuard([&] {
        QApplication::setStyle(QStyleFactory::create(styleBefore));
        QApplication::setPalette(before);
    });
    if (dark) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(darkPalette());
    }
    PlayingWindow w;
    QVERIFY(w.showWindow());
    const QImage window = w.window->grab().toImage();
    // The image is in device pixels and the widget geometry is not. At ratio 2, a 40 by 20 box at
    // (10, 20) is read from (24, 44) with a size of 72 by 32.
    const qreal ratio = window.devicePixelRatio();
    for (QLabel* box :
         {w.controls().MidiChannelOutLabel, w.controls().LabelVolume, w.controls().LabelOctave}) {
        // Inside the border: the box's background and its digits, as drawn in the window.
        const QRect inside(box->mapTo(w.window.get(), QPoint(2, 2)) * ratio,
                           (box->size() - QSize(4, 4)) * ratio);
        const QImage pixels = window.copy(inside);
        // The corner pixel stands for the background, which holds as long as no digit reaches into
        // the corner of the inner area.
        const QColor background = pixels.pixelColor(0, 0);
        int digitPixels = 0;
        for (int y = 0; y < pixels.height(); ++y) {
            for (int x = 0; x < pixels.width(); ++x) {
                const int contrast =
                    std::abs(pixels.pixelColor(x, y).lightness() - background.lightness());
                // Adds 1 for a pixel at least half the lightness scale away from the background,
                // in either direction, so light on dark and dark on light both count while faint
                // smoothed edges do not.
                digitPixels += contrast >= 128;
            }
        }
        // Digits drawn in the colour of their box would give 0 pixels. The threshold of 10 asks
        // for strokes, not for a stray dot.
        QVERIFY2(digitPixels >= 10, qPrintable(QStringLiteral("%1 (\"%2\"): %3 pixels of its "
                                                              "digits stand out from %4")
                                                   .arg(box->objectName(), box->text())
                                                   .arg(digitPixels)
                                                   .arg(background.name())));
    }
}

QTEST_MAIN(ChannelControlsTest)
#include "tst_channel_controls.moc"
