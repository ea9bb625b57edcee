// The main window and the setup dialog as assistive technology finds them, walking the tree of
// accessible interfaces from the window: every control named, its value as the window shows it,
// every key named by the note it plays now.
#include "PlayingWindow.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <map>

namespace {
// Holds copies of one node's answers from the moment of the walk. A change in the window
// afterwards does not reach them, so a test that changes something has to walk the tree again.
struct Found {
    QString name;
    QAccessible::Role role;
    QString value;
    QString spoken;  // what a screen reader says it is (see spokenName)
};

// A control's name; a drop-down list, which Qt names by its entry on Linux, as the convention
// there is, by the label whose relation names it.
QString spokenName(QAccessibleInterface* node) {
    // Roles other than a combo box are read by their own name text; only the list needs the way
    // round over its relations.
    if (node->role() != QAccessible::ComboBox) {
        return node->text(QAccessible::Name);
    }
    // Each entry pairs a related interface with the kind of relation. The first one that is static
    // text gives the name, and a related node of another role is passed over.
    const auto labels = node->relations(QAccessible::Label);
    for (const auto& [label, relation] : labels) {
        if (label && label->role() == QAccessible::StaticText) {
            return label->text(QAccessible::Name);
        }
    }
    // An empty name means that no label is tied to the list. The comparison or the non-empty check
    // in the calling test then fails on it.
    return {};
}

// Every widget reached from the window's interface through children, by object name.
void walk(QAccessibleInterface* node, std::map<QString, Found>& found, int depth = 0) {
    // Bounds the recursion should children ever lead back to a parent. QVERIFY leaves only this
    // call: the failure is recorded for the running test while the levels above go on with their
    // next child.
    QVERIFY(depth < 20);
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        QVERIFY(child);
        QVERIFY(child->isValid());
        // A node without an object, or whose object has no name, is not recorded but is still
        // walked below, because named controls can lie under it. If two objects share a name, the
        // one found later replaces the earlier.
        if (child->object() && !child->object()->objectName().isEmpty()) {
            found[child->object()->objectName()] = {child->text(QAccessible::Name), child->role(),
                                                    child->text(QAccessible::Value),
                                                    spokenName(child)};
        }
        walk(child, found, depth + 1);
    }
}

// The window itself is only the root: its descendants are recorded, not the window. Without an
// accessible interface the map comes back empty.
std::map<QString, Found> walkWindow(QWidget* window) {
    std::map<QString, Found> found;
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window);
    if (root) {
        walk(root, found);
    }
    return found;
}

// Gives null both when the widget has no accessible interface and when that interface carries no
// value. The interfaces belong to Qt's accessibility cache, so callers must not delete them.
QAccessibleValueInterface* valueOf(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->valueInterface() : nullptr;
}
}  // namespace

// Each test builds a window of its own, so no channel, octave or key state carries over from one
// test or data row to the next.
class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    void every_control_is_named_with_its_value_data();
    void every_control_is_named_with_its_value();
    void every_key_is_named_by_the_note_it_plays_now();
    void the_channel_bar_reads_the_channel_its_box_shows();
    void a_key_that_is_down_reads_pressed();
    void the_device_lists_are_named_by_their_labels();
};

// The first column is the object name under which walk() files a control, the second what a screen
// reader says for it. The two are independent, so renaming the object breaks the lookup and
// rewording the caption breaks the comparison.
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
    // The bar itself stands at 0 here. Its accessible value counts channels from 1, as the box
    // beside it does.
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
    QTest::newRow("the keys' panel") << "Panel3D3"
                                     << "Keyboard"
                                     << "";
}

void AccessibilityTest::every_control_is_named_with_its_value() {
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(QString, value);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    const std::map<QString, Found> found = walkWindow(w.window.get());
    const auto it = found.find(control);
    QVERIFY2(it != found.end(), qPrintable(control + " is not in the accessible tree"));
    QCOMPARE(it->second.spoken, name);
    if (!value.isEmpty()) {
        QCOMPARE(it->second.value, value);
    }
    // Every control that takes the focus is named: none was missed by the table.
    for (QWidget* widget : w.window->findChildren<QWidget*>()) {
        // Labels and hidden widgets drop out here. A focusable control without an object name
        // fails too, since walk() files nothing under an empty name.
        if (widget->focusPolicy() != Qt::NoFocus && widget->isVisible()) {
            const auto named = found.find(widget->objectName());
            QVERIFY2(named != found.end() && !named->second.spoken.isEmpty(),
                     qPrintable(widget->objectName() + " has no accessible name"));
        }
    }
}

void AccessibilityTest::every_key_is_named_by_the_note_it_plays_now() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // Walks the whole tree at each call, so the names are those given at that moment. A missing
    // key leaves a placeholder, which keeps every list index equal to its key index.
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
    // The octave in a name is the note divided by 12, less 1. Key 34 plays 36 + 34 = 70, which is
    // 5 * 12 + 10: A sharp in octave 4. Key 64 plays 100, which is 8 * 12 + 4: E in octave 7.
    QCOMPARE(keys[0], QStringLiteral("C2"));
    QCOMPARE(keys[1], QStringLiteral("C\u266F2"));
    QCOMPARE(keys[24], QStringLiteral("C4"));
    QCOMPARE(keys[34], QStringLiteral("A\u266F4"));
    QCOMPARE(keys[64], QStringLiteral("E7"));
    // A set as large as the keyboard proves that no two keys share a name.
    QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), Keyboard::KeyCount);

    // The base note becomes 0 * 12 = 0, so key 0 is C-1 and key 64 plays 64, E4. Octave 2 below
    // gives base note 24, C1.
    w.controls().ScrollOctave->setValue(0);  // the octave box follows
    QCOMPARE(names()[0], QStringLiteral("C-1"));
    QCOMPARE(names()[64], QStringLiteral("E4"));
    w.controls().ScrollOctave->setValue(2);
    QCOMPARE(names()[0], QStringLiteral("C1"));
    // Channel 2 was never given an octave: its keyboard plays from note 0.
    w.controls().ScrollMIDIChannel->setValue(1);
    // The names follow the base note stored for the channel, not the octave bar, which still
    // stands at 2. Going back to the first channel finds its stored 24 again.
    QCOMPARE(names()[0], QStringLiteral("C-1"));
    w.controls().ScrollMIDIChannel->setValue(0);
    QCOMPARE(names()[0], QStringLiteral("C1"));

    QAccessibleInterface* key = QAccessible::queryAccessibleInterface(w.key(0));
    QCOMPARE(key->role(), QAccessible::PushButton);
    // Keys offer assistive technology no action. Having no action interface and having one with an
    // empty list both count as that.
    QVERIFY(key->actionInterface() == nullptr || key->actionInterface()->actionNames().isEmpty());
}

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
    // The channel handling writes the box with a leading space; the accessible value is the bare
    // number.
    QCOMPARE(w.controls().MidiChannelOutLabel->text(), QStringLiteral(" 16"));
    QCOMPARE(value->currentValue().toInt(), 16);
    QCOMPARE(QAccessible::queryAccessibleInterface(bar)->text(QAccessible::Value),
             QStringLiteral("16"));
    // Set through assistive technology: channel 3 is the bar's 2.
    value->setCurrentValue(3);
    // Writing takes the offset off again, 3 - 1 = 2, and runs the same handling as a move of the
    // bar: the current channel and the box both follow.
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
    // One interface is kept for the whole test and asked for its state each time, so the answers
    // must follow the key without a new query.
    QAccessibleInterface* key = QAccessible::queryAccessibleInterface(w.key(5));
    QVERIFY(!key->state().pressed);
    w.keyboard().setKeyDown(5, true);
    QVERIFY(key->state().pressed);
    w.keyboard().setKeyDown(5, false);
    QVERIFY(!key->state().pressed);
}

void AccessibilityTest::the_device_lists_are_named_by_their_labels() {
    PlayingWindow w;
    MIDISetupForm* form = w.window->setupForm();
    QVERIFY(form);
    // The dialog is walked as a root of its own, so the main window need not be shown. Start-up
    // has already pressed "Ok" in it, and the lists still show the loopback devices "C" and "A".
    form->show();
    const std::map<QString, Found> found = walkWindow(form);
    QCOMPARE(found.at(QStringLiteral("ComboMidiIn")).spoken, QStringLiteral("MIDI In Device"));
    QCOMPARE(found.at(QStringLiteral("ComboMidiIn")).value, QStringLiteral("C"));
    QCOMPARE(found.at(QStringLiteral("ComboMidiOut")).spoken, QStringLiteral("MIDI Out Device"));
    QCOMPARE(found.at(QStringLiteral("ComboMidiOut")).value, QStringLiteral("A"));
    QCOMPARE(found.at(QStringLiteral("CmdOk")).name, QStringLiteral("Ok"));
    QCOMPARE(found.at(QStringLiteral("CmdCancel")).name, QStringLiteral("Cancel"));
    form->hide();
}

QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
