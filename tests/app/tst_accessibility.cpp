// The main window and the setup dialog as assistive technology finds them, walking the tree of
// accessible interfaces from the window: every control named, its value as the window shows it,
// every key named by the note it plays now, listed in pitch order and played by its press.
#include "PlayingWindow.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <map>

namespace {
// One accessible interface as it read at the moment of the walk, copied into plain values. A later
// change to the window does not reach it, so a test that changes something has to walk again
// before it compares names or values.
struct Found {
    QString name;
    QAccessible::Role role;
    QString value;
};

// Every widget reached from the window's interface through children, by object name.
void walk(QAccessibleInterface* node, std::map<QString, Found>& found, int depth = 0) {
    // Bounds the recursion should a child ever lead back to one of its ancestors. QVERIFY returns
    // from this call alone: the failure is recorded, but the callers further up carry on with what
    // the map holds by then.
    QVERIFY(depth < 20);
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        QVERIFY(child);
        QVERIFY(child->isValid());
        // An interface without an object, or whose object has no name, has no key to be stored
        // under. It is left out of the map but still descended into below, so a named control
        // inside an unnamed container is found.
        if (child->object() && !child->object()->objectName().isEmpty()) {
            found[child->object()->objectName()] = {child->text(QAccessible::Name), child->role(),
                                                    child->text(QAccessible::Value)};
        }
        walk(child, found, depth + 1);
    }
}

// Starts at the children of the window's interface, so the window itself is not in the result.
// Without an interface for the window the map is empty, and each later lookup then fails as "not
// found".
std::map<QString, Found> walkWindow(QWidget* window) {
    std::map<QString, Found> found;
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window);
    if (root) {
        walk(root, found);
    }
    return found;
}

// Null in two cases: the widget has no accessible interface, or it has one that carries no value.
QAccessibleValueInterface* valueOf(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->valueInterface() : nullptr;
}
}  // namespace

// Each test builds its own PlayingWindow, so no channel, octave or held key carries over from one
// to the next and they can run alone or in any order. A slot ending in _data fills the table for
// the slot of the same name without that ending, which Qt Test then runs once for each row.
class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    void every_control_is_named_with_its_value_data();
    void every_control_is_named_with_its_value();
    void every_key_is_named_by_the_note_it_plays_now();
    void keys_are_listed_in_pitch_order();
    void a_key_can_be_focused_and_pressed();
    void pressing_a_key_plays_it_as_a_click_does_data();
    void pressing_a_key_plays_it_as_a_click_does();
    void a_press_leaves_a_drags_chord_alone();
    void a_pressed_key_is_released_on_the_channel_it_played_on();
    void the_channel_bar_reads_the_channel_its_box_shows();
    void a_key_that_is_down_reads_pressed();
    void the_lists_are_named_by_their_labels_and_valued_by_their_entries();
};

// The control column is the widget's object name, the key walk() stores it under. It need not
// resemble the caption: the button "Mouse Test 1" is the object Test, while "Mouse Test 2" is
// Command2.
void AccessibilityTest::every_control_is_named_with_its_value_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");  // as the window shows it; empty: the control has none
    QTest::newRow("pitch box") << "TextPitch"
                               << "Pitch"
                               << "60";
    QTest::newRow("velocity box") << "TextVelocity"
                                  << "Velocity"
                                  << "120";
    QTest::newRow("time box") << "TextTime"
                              << "Time"
                              << "0";
    // The bar itself counts channels from 0; its accessible value is one higher, so the start-up
    // position 0 has to read 1.
    QTest::newRow("channel bar") << "ScrollMIDIChannel"
                                 << "MIDI Channel"
                                 << "1";
    QTest::newRow("volume bar") << "ScrollVolume"
                                << "Volume"
                                << "100";
    QTest::newRow("octave bar") << "ScrollOctave"
                                << "Octave"
                                << "3";
    QTest::newRow("pan bar") << "ScrollPan"
                             << "Pan"
                             << "64";
    QTest::newRow("patch list") << "ComboPatch"
                                << "Patch"
                                << "Acoustic Grand Piano";
    QTest::newRow("note off box") << "CheckNoteOff"
                                  << "Note off on mouse up"
                                  << "";
    QTest::newRow("Click Test") << "Command1"
                                << "Click Test"
                                << "";
    QTest::newRow("Mouse Test 1") << "Test"
                                  << "Mouse Test 1"
                                  << "";
    QTest::newRow("Mouse Test 2") << "Command2"
                                  << "Mouse Test 2"
                                  << "";
    // The value boxes read their numbers as numbers, without the space before them.
    QTest::newRow("channel box") << "MidiChannelOutLabel"
                                 << "1"
                                 << "1";
    // A value box is a label, so its number serves as both its name and its value.
    QTest::newRow("volume box") << "LabelVolume"
                                << "100"
                                << "100";
    QTest::newRow("octave box") << "LabelOctave"
                                << "3"
                                << "3";
    QTest::newRow("the keys' panel") << "Panel3D3"
                                     << "Keyboard"
                                     << "";
}

// Checks one row against a fresh walk, then sweeps the whole window for controls the table does
// not know. The sweep runs again for each row, so a new unnamed control fails them all.
void AccessibilityTest::every_control_is_named_with_its_value() {
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(QString, value);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    const std::map<QString, Found> found = walkWindow(w.window.get());
    const auto it = found.find(control);
    // Has to come before the iterator is used: it ends the test when the control was not reached.
    QVERIFY2(it != found.end(), qPrintable(control + " is not in the accessible tree"));
    QCOMPARE(it->second.name, name);
    if (!value.isEmpty()) {
        QCOMPARE(it->second.value, value);
    }
    // Every control that takes the focus is named: none was missed by the table.
    for (QWidget* widget : w.window->findChildren<QWidget*>()) {
        // The piano keys have the policy NoFocus and so escape this sweep; their names are checked
        // in the next test. A focusable widget without an object name fails here too, because
        // walk() never stores an empty key.
        if (widget->focusPolicy() != Qt::NoFocus && widget->isVisible()) {
            const auto named = found.find(widget->objectName());
            QVERIFY2(named != found.end() && !named->second.name.isEmpty(),
                     qPrintable(widget->objectName() + " has no accessible name"));
        }
    }
}

void AccessibilityTest::every_key_is_named_by_the_note_it_plays_now() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // Walks the window anew on each call, since the names follow the octave and the channel. A key
    // that was not reached still gets an entry, so the list keeps KeyCount entries and position i
    // stays key i.
    const auto names = [&] {
        const std::map<QString, Found> found = walkWindow(w.window.get());
        QStringList result;
        for (int i = 0; i < Keyboard::KeyCount; ++i) {
            const auto it = found.find(QStringLiteral("PanelWhite(%1)").arg(i));
            result << (it == found.end() ? QStringLiteral("(not found)") : it->second.name);
        }
        return result;
    };
    // Octave 3 on channel 1: key 0 plays 36, C2 when middle C (60) is C4; key 64 plays 100.
    QStringList keys = names();
    // The note is 12 times the octave plus the key; its name has the octave number note / 12 - 1.
    // Key 34 plays 36 + 34 = 70, which is 5 * 12 + 10: the tenth semitone above C, A sharp, in
    // octave 5 - 1 = 4.
    QCOMPARE(keys[0], QStringLiteral("C2"));
    QCOMPARE(keys[1], QStringLiteral("C\u266F2"));
    QCOMPARE(keys[24], QStringLiteral("C4"));
    QCOMPARE(keys[34], QStringLiteral("A\u266F4"));
    QCOMPARE(keys[64], QStringLiteral("E7"));
    // A set drops duplicates, so the sizes agree only if no two keys share a name.
    QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), Keyboard::KeyCount);

    w.controls().ScrollOctave->setValue(0);  // the octave box follows
    QCOMPARE(names()[0], QStringLiteral("C-1"));
    QCOMPARE(names()[64], QStringLiteral("E4"));
    w.controls().ScrollOctave->setValue(2);
    QCOMPARE(names()[0], QStringLiteral("C1"));
    // Channel 2 was never given an octave: its keyboard plays from note 0.
    w.controls().ScrollMIDIChannel->setValue(1);
    QCOMPARE(names()[0], QStringLiteral("C-1"));
    // Back on channel 1 the octave is still the 2 set before the switch: each channel keeps its
    // own, and the names follow the selected one.
    w.controls().ScrollMIDIChannel->setValue(0);
    QCOMPARE(names()[0], QStringLiteral("C1"));

    QAccessibleInterface* key = QAccessible::queryAccessibleInterface(w.key(0));
    QCOMPARE(key->role(), QAccessible::PushButton);
}

// Checks the tree in both directions: child i is key i, that child's index is i again, and its
// parent is the panel. Assistive technology moves both ways, so the three answers have to agree.
void AccessibilityTest::keys_are_listed_in_pitch_order() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(w.window->Panel3D3);
    QVERIFY(panel);
    QCOMPARE(panel->text(QAccessible::Name), QStringLiteral("Keyboard"));
    QCOMPARE(panel->childCount(), Keyboard::KeyCount);
    for (int i = 0; i < Keyboard::KeyCount; ++i) {
        QAccessibleInterface* child = panel->child(i);
        QVERIFY(child);
        QCOMPARE(child->object(), w.key(i));
        QCOMPARE(panel->indexOfChild(child), i);
        QCOMPARE(child->parent()->object(), w.window->Panel3D3);
    }
    QCOMPARE(panel->child(0)->text(QAccessible::Name), QStringLiteral("C2"));
    QCOMPARE(panel->child(1)->text(QAccessible::Name), QStringLiteral("C\u266F2"));
    // Key 46 stands to the right of key 47 on screen; in the list it comes between 45 and 47.
    QVERIFY(w.key(46)->x() > w.key(47)->x());
    QCOMPARE(panel->child(46)->object(), w.key(46));
    // The look stays: the black keys still lie above the white ones.
    const QPoint onBlack = w.key(1)->geometry().center();
    // childAt returns the topmost widget at a point, and the middle of a black key is where it
    // overlaps the white ones. Getting the pitch order by restacking the widgets would therefore
    // fail here.
    QCOMPARE(w.window->Panel3D3->childAt(onBlack), w.key(1));
}

void AccessibilityTest::a_key_can_be_focused_and_pressed() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    QAccessibleInterface* key = QAccessible::queryAccessibleInterface(w.key(24));
    QAccessibleActionInterface* actions = key->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::setFocusAction()));
    // Focusable is reported although the focus policy is NoFocus, so this state cannot be derived
    // from the policy.
    QVERIFY(key->state().focusable);
    QVERIFY(!key->state().focused);
    // Neither the pointer nor the Tab key gives a key the focus; assistive technology does.
    QCOMPARE(w.key(24)->focusPolicy(), Qt::NoFocus);
    actions->doAction(QAccessibleActionInterface::setFocusAction());
    QCOMPARE(QApplication::focusWidget(), w.key(24));
    QVERIFY(key->state().focused);
}

// The expected note is 12 * octave + key: 36 + 24 = 60, 24 + 0 = 24 and 0 + 64 = 64. The volume is
// expected back as the note's velocity; 1 is the lowest that still sounds, as a note on with
// velocity 0 means a release.
void AccessibilityTest::pressing_a_key_plays_it_as_a_click_does_data() {
    QTest::addColumn<int>("channel");  // 0 to 15, as the bar holds it
    QTest::addColumn<int>("octave");
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("note");
    QTest::newRow("C4 at the start-up settings") << 0 << 3 << 100 << 24 << 60;
    QTest::newRow("the lowest key, octave 2, volume 64, channel 3") << 2 << 2 << 64 << 0 << 24;
    QTest::newRow("the highest key, octave 0, volume 1") << 0 << 0 << 1 << 64 << 64;
}

void AccessibilityTest::pressing_a_key_plays_it_as_a_click_does() {
    QFETCH(int, channel);
    QFETCH(int, octave);
    QFETCH(int, volume);
    QFETCH(int, key);
    QFETCH(int, note);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // The channel goes first because the octave belongs to the selected channel: set earlier, it
    // would stay with the channel being left.
    w.controls().ScrollMIDIChannel->setValue(channel);
    w.controls().ScrollOctave->setValue(octave);
    w.controls().ScrollVolume->setValue(volume);
    // Clears what start-up and the moved bars sent, so that the lists below hold the key's
    // messages alone.
    w.takeSent();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w.key(key));

    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());

    const int status = 144 + channel;
    // Compared without running the event loop: the note on has to be out when doAction returns,
    // and the release must not be. 144 is the note on status of channel 1, so the row with channel
    // 2 expects 146.
    QCOMPARE(w.sent(), (std::vector<Sent>{{status, note, volume, 0}}));
    QVERIFY(w.keyboard().isKeyDown(key));
    QVERIFY(accessible->state().pressed);
    QVERIFY(w.keyboard().HeldNotes().empty());  // no drag's record
    // QTRY_COMPARE runs the event loop until the timed release arrives: a note on with the same
    // status and note and velocity 0.
    QTRY_COMPARE(w.sent(), (std::vector<Sent>{{status, note, volume, 0}, {status, note, 0, 0}}));
    QVERIFY(!w.keyboard().isKeyDown(key));
    QTest::qWait(int(Keyboard::PressLength.count()));  // nothing more comes
    QCOMPARE(w.sent().size(), std::size_t{2});
}

void AccessibilityTest::a_press_leaves_a_drags_chord_alone() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    // A drag that holds 36 and 38 (keys 0 and 2).
    w.keyboard().PanelWhite_DragOver(0);
    w.keyboard().PanelWhite_DragOver(2);
    w.takeSent();
    const auto press = [&](int index) {
        QAccessible::queryAccessibleInterface(w.key(index))
            ->actionInterface()
            ->doAction(QAccessibleActionInterface::pressAction());
    };

    press(24);  // a key the drag does not hold: sounds and is released
    press(2);   // a key the drag holds: sounds again, its release is the drop's
    QCOMPARE(w.sent(), (std::vector<Sent>{{144, 60, 100, 0}, {144, 38, 100, 0}}));
    // Three messages, not four: key 24 gets its release, key 2 does not, because the drag still
    // holds note 38.
    QTRY_COMPARE(w.sent().size(), std::size_t{3});
    // Waits one more press length, so that a late release of note 38 would show up in the
    // comparison.
    QTest::qWait(int(Keyboard::PressLength.count()));
    QCOMPARE(w.takeSent(),
             (std::vector<Sent>{{144, 60, 100, 0}, {144, 38, 100, 0}, {144, 60, 0, 0}}));
    QCOMPARE(w.keyboard().HeldNotes(), (std::vector<std::int16_t>{36, 38}));
    QVERIFY(w.keyboard().isKeyDown(0));
    QVERIFY(w.keyboard().isKeyDown(2));
    QVERIFY(!w.keyboard().isKeyDown(24));

    // The drop releases the whole chord, 36 as well as 38, though it lands on key 2.
    w.keyboard().PanelWhite_DragDrop(2);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{144, 36, 0, 0}, {144, 38, 0, 0}}));
}

void AccessibilityTest::a_pressed_key_is_released_on_the_channel_it_played_on() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    QAccessibleInterface* key = QAccessible::queryAccessibleInterface(w.key(24));
    key->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // No events are processed between the press and this change, so the release is still pending
    // when the channel moves.
    w.controls().ScrollMIDIChannel->setValue(4);  // channel 5, before the release
    w.takeSent();
    // Status 144 is channel 1, where the note began. Sent on the new channel it would be 148, and
    // the note on channel 1 would keep sounding.
    QTRY_COMPARE(w.sent(), (std::vector<Sent>{{144, 60, 0, 0}}));
    w.takeSent();

    // An output about to close gets the release at once, and only once. Channel 5 was given no
    // octave: key 24 plays note 24 there.
    key->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    w.window->shutdown();
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{148, 24, 100, 0}, {148, 24, 0, 0}}));
    // Twice the press length gives a release timer that outlived shutdown() time to fire; a second
    // release would then be in the list.
    QTest::qWait(int(Keyboard::PressLength.count()) * 2);
    QVERIFY(w.sent().empty());
}

// The offset of one has to hold for the value, both limits and the text, and be taken off again
// when a value is set. The box's text has a space before the number, the accessible text has none.
void AccessibilityTest::the_channel_bar_reads_the_channel_its_box_shows() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    ScrollBar* bar = w.controls().ScrollMIDIChannel;
    QAccessibleValueInterface* value = valueOf(bar);
    QVERIFY(value);
    QCOMPARE(value->currentValue().toInt(), 1);
    QCOMPARE(value->minimumValue().toInt(), 1);
    QCOMPARE(value->maximumValue().toInt(), 16);
    bar->setValue(15);
    QCOMPARE(w.controls().MidiChannelOutLabel->text(), QStringLiteral(" 16"));
    QCOMPARE(value->currentValue().toInt(), 16);
    QCOMPARE(QAccessible::queryAccessibleInterface(bar)->text(QAccessible::Value),
             QStringLiteral("16"));
    // Set through assistive technology: channel 3 is the bar's 2.
    value->setCurrentValue(3);
    QCOMPARE(bar->value(), 2);
    QCOMPARE(w.state().CurrentChannel, std::int16_t{2});
    QCOMPARE(w.controls().MidiChannelOutLabel->text(), QStringLiteral(" 3"));

    // The other bars read their own values.
    QCOMPARE(valueOf(w.controls().ScrollVolume)->currentValue().toInt(), 100);
    QCOMPARE(valueOf(w.controls().ScrollPan)->maximumValue().toInt(), 127);
}

void AccessibilityTest::a_key_that_is_down_reads_pressed() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    QAccessibleInterface* key = QAccessible::queryAccessibleInterface(w.key(5));
    QVERIFY(!key->state().pressed);
    // Sets the key's state directly, without a press. The same interface is asked before and
    // after, so it has to read the state live.
    w.keyboard().setKeyDown(5, true);
    QVERIFY(key->state().pressed);
    w.keyboard().setKeyDown(5, false);
    QVERIFY(!key->state().pressed);
}

// The expected values "C" and "A" are the names PlayingWindow gives its loopback input and output.
// The two lists sit in the setup dialog, a window of its own, so the walk starts from the form.
void AccessibilityTest::the_lists_are_named_by_their_labels_and_valued_by_their_entries() {
    PlayingWindow w;
    MIDISetupForm* form = w.window->setupForm();
    QVERIFY(form);
    form->show();
    const std::map<QString, Found> found = walkWindow(form);
    QCOMPARE(found.at(QStringLiteral("ComboMidiIn")).name, QStringLiteral("MIDI In Device"));
    QCOMPARE(found.at(QStringLiteral("ComboMidiIn")).value, QStringLiteral("C"));
    QCOMPARE(found.at(QStringLiteral("ComboMidiOut")).name, QStringLiteral("MIDI Out Device"));
    QCOMPARE(found.at(QStringLiteral("ComboMidiOut")).value, QStringLiteral("A"));
    // The entry shown is also the list's text, which a screen reader reads out.
    for (QComboBox* list : std::initializer_list<QComboBox*>{form->ComboMidiIn, form->ComboMidiOut,
                                                             w.window->ComboPatch}) {
        QAccessibleTextInterface* text =
            QAccessible::queryAccessibleInterface(list)->textInterface();
        QVERIFY(text);
        QCOMPARE(text->text(0, text->characterCount()), list->currentText());
        // Without this, an empty list with an empty text would pass the comparison above.
        QVERIFY(!list->currentText().isEmpty());
    }
    QCOMPARE(found.at(QStringLiteral("CmdOk")).name, QStringLiteral("Ok"));
    QCOMPARE(found.at(QStringLiteral("CmdCancel")).name, QStringLiteral("Cancel"));
    form->hide();
}

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
