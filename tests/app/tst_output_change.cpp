// What an output hears when the program leaves it and when the program comes to it. Before it
// closes, by "Ok" moving it and at every way out of the program: the releases of the notes the
// program still holds there, on the channels they were played on, and nothing else. Once MIDI
// Setup has opened it on another device: the selected channel's stored patch and pan. The notes
// thru passed there are released as the window's own are, and when their input goes.
#define QTEST_QPA_MOUSE_HANDLING
#include "LoopbackDevices.h"
#include "ModalDriver.h"
#include "TerminationSignals.h"
#include "frmMain.h"
#include "main/ChannelControls.h"
#include "main/KeyPanel.h"
#include "main/Keyboard.h"
#include "main/PatchComboBox.h"
#include "main/ScrollBar.h"
#include "main/TestPanel.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <csignal>

namespace {
struct Sent {
    int status, data1, data2;
    friend bool operator==(const Sent&, const Sent&) = default;
};
using Wire = std::vector<Sent>;
}  // namespace

namespace QTest {
template <>
char* toString(const Wire& wire) {
    QStringList parts;
    for (const Sent& m : wire) {
        parts << QStringLiteral("(%1, %2, %3)").arg(m.status).arg(m.data1).arg(m.data2);
    }
    return QTest::toString(QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']'));
}
}  // namespace QTest

namespace {
// What the program still holds when its output goes.
enum class Held {
    Drag,                     // a drag from key 0 to key 2, not yet dropped
    DragEndedOffTheKeys,      // ...that ended off the keys, then channel 2 was chosen
    MouseTest,                // "Mouse Test 1" held down, "Note off on mouse up" checked
    MouseTestWithoutNoteOff,  // ...unchecked: its coming up would release nothing
    ClickTest,                // "Click Test": never released
    ThruNotes,                // notes that came through thru, some released there, some not
};

// How the output goes.
enum class Closing { Exit, CloseWindow, Sigterm, Sigint, OkMovingTheOutput };

struct Program {
    LoopbackDevices devices;
    std::shared_ptr<LoopbackOutput> a = devices.backend->addOutput("A");
    std::shared_ptr<LoopbackOutput> b = devices.backend->addOutput("B");
    std::shared_ptr<LoopbackInput> c = devices.backend->addInput("C");
    std::shared_ptr<LoopbackInput> d = devices.backend->addInput("D");
    frmMain window{devices.registry};
    int ended = 0;

    Program() {
        window.setEndProgram([this] { ++ended; });
        window.setShowMessage([](const QString&) {});
        whenModal(QStringLiteral("CmdOk"));
        window.Form_Load();
        window.show();
        devices.log().setSendsLogged(true);
    }
    KeyPanel* key(int index) {
        return window.keyboard()->PanelWhite[static_cast<std::size_t>(index)];
    }
    // A point of the white key near its lower edge, where no black key covers it.
    QPoint onKey(int index) { return {key(index)->width() / 2, key(index)->height() - 3}; }
    static Wire wire(const LoopbackOutput& output) {
        Wire result;
        for (const LoopbackMessage& m : output.messages()) {
            result.push_back(
                {m.bytes[0], m.size > 1 ? m.bytes[1] : 0, m.size > 2 ? m.bytes[2] : 0});
        }
        return result;
    }
};

// Passes what the input device sends through thru; returns once the output has it all.
void throughThru(Program& p, const std::vector<std::vector<std::uint8_t>>& events) {
    const std::size_t before = p.a->messages().size();
    for (const auto& event : events) {
        QVERIFY(p.c->inject(event));
    }
    QVERIFY(QTest::qWaitFor([&] { return p.a->messages().size() == before + events.size(); }));
}

// Plays what is to be held; returns the releases it needs.
Wire hold(Program& p, Held held) {
    TestPanel& test = *p.window.testPanel();
    switch (held) {
        case Held::Drag:
        case Held::DragEndedOffTheKeys:
            QTest::mousePress(p.key(0), Qt::LeftButton, {}, p.onKey(0));
            QTest::mouseMove(p.key(2), p.onKey(2));
            if (held == Held::DragEndedOffTheKeys) {
                QTest::mouseMove(p.window.Panel3D3, QPoint(2, 2));
                QTest::mouseRelease(p.window.Panel3D3, Qt::LeftButton, {}, QPoint(2, 2));
                p.window.channelControls()->ScrollMIDIChannel->setValue(1);
            }
            return {{144, 36, 0}, {144, 38, 0}};
        case Held::MouseTest:
        case Held::MouseTestWithoutNoteOff:
            test.CheckNoteOff->setChecked(held == Held::MouseTest);
            test.TextPitch->setText(QStringLiteral("61"));
            QTest::mousePress(test.Test, Qt::LeftButton);
            // The box is edited while the note sounds: the release is for the note sounding.
            test.TextPitch->setText(QStringLiteral("70"));
            return held == Held::MouseTest ? Wire{{144, 61, 0}} : Wire{};
        case Held::ClickTest:
            QTest::mouseClick(test.Command1, Qt::LeftButton);
            return {};
        case Held::ThruNotes:
            // Left sounding: 60 on channel 1 (struck twice), 64 on channel 1, 67 on channel 3.
            throughThru(p, {{0x90, 60, 100},
                            {0x90, 62, 100},
                            {0x90, 64, 100},
                            {0x80, 62, 64},
                            {0x92, 67, 100},
                            {0x90, 60, 80},
                            {0x90, 65, 100},
                            {0x90, 65, 0}});
            return {{144, 60, 0}, {144, 64, 0}, {146, 67, 0}};
    }
    return {};
}
}  // namespace

class OutputChangeTest : public QObject {
    Q_OBJECT

private slots:
    void held_notes_are_released_before_the_output_closes_data();
    void held_notes_are_released_before_the_output_closes();
    void after_ok_the_mouse_test_release_goes_nowhere_else();
    void the_loading_after_cancel_releases_on_the_output_it_closes();
    void thru_notes_are_released_once_when_their_input_goes();
    void ok_releases_thru_notes_only_when_their_input_changes_data();
    void ok_releases_thru_notes_only_when_their_input_changes();
    void a_new_output_gets_the_channel_state_the_window_shows_data();
    void a_new_output_gets_the_channel_state_the_window_shows();
    void ok_on_the_same_output_tells_it_nothing();
};

void OutputChangeTest::held_notes_are_released_before_the_output_closes_data() {
    QTest::addColumn<Held>("held");
    QTest::addColumn<Closing>("closing");
    const std::pair<Held, const char*> helds[] = {
        {Held::Drag, "drag"},
        {Held::DragEndedOffTheKeys, "drag ended off the keys, channel 2 chosen"},
        {Held::MouseTest, "Mouse Test 1 held"},
        {Held::MouseTestWithoutNoteOff, "Mouse Test 1 held, no note off"},
        {Held::ClickTest, "Click Test"},
        {Held::ThruNotes, "notes passed through"},
    };
    const std::pair<Closing, const char*> closings[] = {
        {Closing::Exit, "File, Exit"},
        {Closing::CloseWindow, "closing the window"},
        {Closing::Sigterm, "SIGTERM"},
        {Closing::Sigint, "Ctrl+C"},
        {Closing::OkMovingTheOutput, "Ok moving the output"},
    };
    for (const auto& [held, heldName] : helds) {
        for (const auto& [closing, closingName] : closings) {
            QTest::addRow("%s, %s", heldName, closingName) << held << closing;
        }
    }
}

void OutputChangeTest::held_notes_are_released_before_the_output_closes() {
    QFETCH(Held, held);
    QFETCH(Closing, closing);
    Program p;
    QVERIFY(QTest::qWaitForWindowExposed(&p.window));
    TerminationSignals termination;
    connect(&termination, &TerminationSignals::terminationRequested, &p.window, &frmMain::shutdown);
    const Wire releases = hold(p, held);
    p.a->clear();
    p.devices.log().clear();

    QStringList expected;
    switch (closing) {
        case Closing::Exit:
            p.window.Exit->trigger();
            break;
        case Closing::CloseWindow:
            p.window.close();
            break;
        case Closing::Sigterm:
        case Closing::Sigint:
            ::raise(closing == Closing::Sigterm ? SIGTERM : SIGINT);
            QTRY_COMPARE(p.ended, 1);
            break;
        case Closing::OkMovingTheOutput:
            whenModal(QStringLiteral("CmdOk"), [](QWidget* dialog) {
                dialog->findChild<QComboBox*>(QStringLiteral("ComboMidiOut"))->setCurrentIndex(2);
            });
            p.window.MIDISetup->trigger();
            break;
    }
    expected << "in close C";
    if (closing == Closing::OkMovingTheOutput) {
        expected << "in open C";
    } else {
        QCOMPARE(p.ended, 1);
    }
    for (std::size_t k = 0; k < releases.size(); ++k) {
        expected << "out send A";
    }
    expected << "out close A";
    if (closing == Closing::OkMovingTheOutput) {
        expected << "out open B";
        QVERIFY(p.b->isOpen());
    }
    // The releases, and nothing else, went to the output that closed, just before it closed,
    // and after the input had closed: nothing played on can follow them.
    QCOMPARE(p.devices.log().entries().mid(0, expected.size()), expected);
    QCOMPARE(Program::wire(*p.a), releases);
    QVERIFY(!p.a->isOpen());
    for (int i = 0; i < Keyboard::KeyCount; ++i) {
        QVERIFY2(!p.window.keyboard()->isKeyDown(i), qPrintable(QStringLiteral("key %1").arg(i)));
    }
    QVERIFY(p.window.keyboard()->HeldNotes().empty());
}

void OutputChangeTest::after_ok_the_mouse_test_release_goes_nowhere_else() {
    Program p;
    QVERIFY(QTest::qWaitForWindowExposed(&p.window));
    TestPanel& test = *p.window.testPanel();
    QTest::mousePress(test.Test, Qt::LeftButton);
    whenModal(QStringLiteral("CmdOk"), [](QWidget* dialog) {
        dialog->findChild<QComboBox*>(QStringLiteral("ComboMidiOut"))->setCurrentIndex(2);
    });
    p.window.MIDISetup->trigger();
    p.b->clear();
    // Its note was released on the output it sounded on: the new output gets no release.
    QTest::mouseRelease(test.Test, Qt::LeftButton);
    QCOMPARE(Program::wire(*p.b), Wire{});
    // The next press and release are the button's own again.
    QTest::mousePress(test.Test, Qt::LeftButton);
    QTest::mouseRelease(test.Test, Qt::LeftButton);
    QCOMPARE(Program::wire(*p.b), (Wire{{144, 60, 120}, {144, 60, 0}}));
}

void OutputChangeTest::the_loading_after_cancel_releases_on_the_output_it_closes() {
    Program p;
    QVERIFY(QTest::qWaitForWindowExposed(&p.window));
    // "Ok" on B, then a drag ending off the keys; "Cancel" and the next showing's loading reopen
    // A: B hears the releases before it closes.
    whenModal(QStringLiteral("CmdOk"), [](QWidget* dialog) {
        dialog->findChild<QComboBox*>(QStringLiteral("ComboMidiOut"))->setCurrentIndex(2);
    });
    p.window.MIDISetup->trigger();
    whenModal(QStringLiteral("CmdCancel"));
    p.window.MIDISetup->trigger();
    QTRY_VERIFY(p.window.setupForm() == nullptr);
    const Wire releases = hold(p, Held::DragEndedOffTheKeys);
    p.b->clear();
    whenModal(QStringLiteral("CmdCancel"));
    p.window.MIDISetup->trigger();
    QCOMPARE(Program::wire(*p.b), releases);
    QVERIFY(!p.b->isOpen());
    QVERIFY(p.a->isOpen());
    QVERIFY(p.window.keyboard()->HeldNotes().empty());
}

// A keyboard unplugged with keys down never releases them: the output gets their releases at
// once, each once, the keys showing them go up, and nothing more follows at exit.
void OutputChangeTest::thru_notes_are_released_once_when_their_input_goes() {
    Program p;
    QVERIFY(QTest::qWaitForWindowExposed(&p.window));
    const Wire releases = hold(p, Held::ThruNotes);
    QVERIFY(p.window.keyboard()->isKeyDown(64 - 36));
    p.a->clear();
    p.c->fail(QStringLiteral("unplugged"));
    QTRY_COMPARE(Program::wire(*p.a), releases);
    for (int i = 0; i < Keyboard::KeyCount; ++i) {
        QVERIFY2(!p.window.keyboard()->isKeyDown(i), qPrintable(QStringLiteral("key %1").arg(i)));
    }
    p.window.Exit->trigger();
    QCOMPARE(Program::wire(*p.a), releases);
}

void OutputChangeTest::ok_releases_thru_notes_only_when_their_input_changes_data() {
    QTest::addColumn<int>("inEntry");  // chosen in the input list before "Ok"
    QTest::addColumn<bool>("releasedAtOk");
    QTest::newRow("Ok keeping both devices") << 0 << false;
    QTest::newRow("Ok moving the input") << 1 << true;
}

// Thru's notes sound because their keys are down on the input's device. "Ok" that keeps both
// ports where they were cuts none of them short (the keys' releases still come through thru);
// one that moves the input releases them at once, as their releases will never come. Each
// note is released exactly once in all.
void OutputChangeTest::ok_releases_thru_notes_only_when_their_input_changes() {
    QFETCH(int, inEntry);
    QFETCH(bool, releasedAtOk);
    Program p;
    QVERIFY(QTest::qWaitForWindowExposed(&p.window));
    const Wire releases = hold(p, Held::ThruNotes);
    p.a->clear();
    whenModal(QStringLiteral("CmdOk"), [inEntry](QWidget* dialog) {
        dialog->findChild<QComboBox*>(QStringLiteral("ComboMidiIn"))->setCurrentIndex(inEntry);
    });
    p.window.MIDISetup->trigger();
    QVERIFY(p.a->isOpen());
    QCOMPARE(Program::wire(*p.a), releasedAtOk ? releases : Wire{});
    QCOMPARE(p.window.keyboard()->isKeyDown(64 - 36), !releasedAtOk);
    p.window.Exit->trigger();
    QCOMPARE(Program::wire(*p.a), releases);
}

void OutputChangeTest::a_new_output_gets_the_channel_state_the_window_shows_data() {
    QTest::addColumn<QStringList>("buttons");  // pressed at each showing of MIDI Setup
    QTest::addColumn<int>("outEntry");         // chosen in the output list before "Ok"
    QTest::addColumn<bool>("removeB");         // B has gone before "Ok"
    QTest::addColumn<bool>("aFailed");         // A stopped working, and came back, before
    QTest::addColumn<int>("toB");              // messages B gets after the last showing
    QTest::addColumn<int>("toA");              // ...and A

    QTest::newRow("Ok moving the output") << QStringList{"CmdOk"} << 2 << false << false << 2 << 0;
    QTest::newRow("Ok on the same working output")
        << QStringList{"CmdOk"} << 1 << false << false << 0 << 0;
    QTest::newRow("Ok on the same output after it stopped working")
        << QStringList{"CmdOk"} << 1 << false << true << 0 << 2;
    QTest::newRow("Cancel of the kept dialog")
        << QStringList{"CmdOk", "CmdCancel"} << 2 << false << false << 0 << 0;
    QTest::newRow("the loading after Cancel reopens the first device")
        << QStringList{"CmdOk", "CmdCancel", "CmdCancel"} << 2 << false << false << 0 << 2;
    QTest::newRow("an output that does not open")
        << QStringList{"CmdOk"} << 2 << true << false << 0 << 0;
}

void OutputChangeTest::a_new_output_gets_the_channel_state_the_window_shows() {
    QFETCH(QStringList, buttons);
    QFETCH(int, outEntry);
    QFETCH(bool, removeB);
    QFETCH(bool, aFailed);
    QFETCH(int, toB);
    QFETCH(int, toA);
    Program p;
    ChannelControls& controls = *p.window.channelControls();
    // Channel 3, "Gunshot", pan 5; then channel 4, "Gunshot" too, whose own pan was never set:
    // the pan bar still stands at 5, but channel 4 plays with its stored pan, 0.
    controls.ScrollMIDIChannel->setValue(2);
    controls.ComboPatch->select(127, PatchComboBox::IfAlreadySelected::Click);
    controls.ScrollPan->setValue(5);
    controls.ScrollMIDIChannel->setValue(3);
    controls.ComboPatch->select(127, PatchComboBox::IfAlreadySelected::Click);
    const ChannelState stored = p.window.channelState();
    const Wire state{{195, 127, 0}, {179, 10, 0}};
    if (aFailed) {
        p.a->setFailing(true);
        QTest::mouseClick(p.window.testPanel()->Command1, Qt::LeftButton);  // finds A gone
        p.a->setFailing(false);
    }

    for (qsizetype showing = 0; showing < buttons.size(); ++showing) {
        const bool last = showing == buttons.size() - 1;
        if (last) {
            p.a->clear();
            p.b->clear();
        }
        whenModal(buttons[showing], [&](QWidget* dialog) {
            if (buttons[showing] == QStringLiteral("CmdOk")) {
                if (removeB) {
                    p.devices.backend->removeOutput(QStringLiteral("B"));
                }
                dialog->findChild<QComboBox*>(QStringLiteral("ComboMidiOut"))
                    ->setCurrentIndex(outEntry);
            }
        });
        p.window.MIDISetup->trigger();
    }
    QCOMPARE(Program::wire(*p.b), toB ? state : Wire{});
    QCOMPARE(Program::wire(*p.a), toA ? state : Wire{});
    // Telling the state writes nothing to it, and the bars stay where they were.
    QVERIFY(p.window.channelState().ChannelPan == stored.ChannelPan);
    QVERIFY(p.window.channelState().ChannelPatch == stored.ChannelPatch);
    QCOMPARE(controls.ScrollPan->Value(), 5);
}

// Channel 16 set to pan 26, then channel 2, never set up, selected: "Ok" on the same working
// output sends nothing at all, and channel 2's stored pan stays as it was.
void OutputChangeTest::ok_on_the_same_output_tells_it_nothing() {
    Program p;
    ChannelControls& controls = *p.window.channelControls();
    controls.ScrollMIDIChannel->setValue(15);
    controls.ScrollPan->setValue(26);
    controls.ScrollMIDIChannel->setValue(1);
    p.a->clear();
    whenModal(QStringLiteral("CmdOk"));
    p.window.MIDISetup->trigger();
    QCOMPARE(Program::wire(*p.a), Wire{});
    QCOMPARE(p.window.channelState().ChannelPan[1], std::int16_t{0});
    QVERIFY(p.a->isOpen());
}

QTEST_MAIN(OutputChangeTest)
#include "tst_output_change.moc"
