/*
 * Takes the main window through its start, its menus, MIDI Setup and its shutdown, and checks what
 * the user sees and what the devices hear. Most tests share a fixture that joins loopback devices
 * to a window whose messages and ending are recorded instead of carried out. The setup dialog is
 * modal inside the call that opens it, so its answer has to be arranged before Form_Load or the
 * menu entry runs. Afterwards the tests read the device log, the ports' open state and the
 * recorded messages, often clearing them first so that only the step under test counts. Two tests
 * build their own registry, for late devices and for a synthesizer without sound.
 */
#include "LoopbackDevices.h"
#include "ModalDriver.h"
#include "TestSynthesizer.h"
#include "frmMain.h"
#include "main/ChannelControls.h"
#include "main/TestPanel.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"
#include "setup/MIDISetupForm.h"
#include "synth/FluidSynthBackend.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <thread>

namespace {
struct Program {
    LoopbackDevices devices;
    std::shared_ptr<LoopbackOutput> a = devices.backend->addOutput("A");
    std::shared_ptr<LoopbackOutput> b = devices.backend->addOutput("B");
    std::shared_ptr<LoopbackInput> c = devices.backend->addInput("C");
    // Declared after the devices, as it is built from their registry; members are destroyed in
    // reverse order, so the window goes before the devices do.
    frmMain window{devices.registry};
    int ended = 0;
    QStringList shown;

    Program() {
        window.setEndProgram([this] { ++ended; });
        // Set before load(), so a report raised during the start lands in the list instead of
        // opening a modal box that nobody would close.
        window.setShowMessage([this](const QString& text) { shown << text; });
    }
    // The answer is armed first because Form_Load returns only once the dialog is closed. The step
    // runs while the dialog is up, before the button is pressed, so a choice it makes in a list
    // counts for "Ok".
    void load(const QString& button = QStringLiteral("CmdOk"),
              std::function<void(QWidget*)> step = {}) {
        whenModal(button, std::move(step));
        window.Form_Load();
        window.show();
    }
};
}  // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void pointer_is_busy_while_the_setup_dialog_is_up_data();
    void pointer_is_busy_while_the_setup_dialog_is_up();
    void cancel_at_start_leaves_the_first_devices_open();
    void the_setup_dialog_shows_its_lists_whole_however_late_the_devices_come();
    void window_has_its_caption_place_and_size();
    void menus_hold_their_entries();
    void midi_setup_reopens_the_dialog();
    void shutdown_stops_and_closes_the_ports_then_ends_data();
    void shutdown_stops_and_closes_the_ports_then_ends();
    void port_errors_are_shown_by_code_data();
    void port_errors_are_shown_by_code();
    void an_output_that_cannot_open_is_shown_naming_the_device();
    void a_vanished_input_is_shown_once_until_it_has_opened_again();
    void without_sound_the_synthesizer_says_so_once_in_a_players_words();
};

void TestStartup::pointer_is_busy_while_the_setup_dialog_is_up_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("Ok") << "CmdOk";
    QTest::newRow("Cancel") << "CmdCancel";
}

void TestStartup::pointer_is_busy_while_the_setup_dialog_is_up() {
    QFETCH(QString, button);
    Program program;
    // Stays at -1 if the step never runs or no override cursor is set, so neither case can pass
    // for the wait cursor.
    int busyWhileUp = -1;
    // The cursor has to be read from within the dialog: by the time load() returns it has been
    // restored, which the check for a null override cursor confirms.
    program.load(button, [&](QWidget*) {
        const QCursor* cursor = QApplication::overrideCursor();
        busyWhileUp = cursor ? cursor->shape() : -1;
    });
    QCOMPARE(busyWhileUp, int(Qt::WaitCursor));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(program.window.isVisible());
    QVERIFY(program.shown.isEmpty());
}

void TestStartup::cancel_at_start_leaves_the_first_devices_open() {
    Program program;
    program.load("CmdCancel");
    // After "Cancel" the form is let go, unlike after "Ok", which keeps it; the wait gives the
    // event loop time to do so. The ports opened for the first devices must outlive it.
    QTRY_VERIFY(program.window.setupForm() == nullptr);
    QVERIFY(program.a->isOpen());
    QVERIFY(program.c->isOpen());
    QVERIFY(program.c->inject({0xF8}));  // started
}

// The devices are made on a thread of their own while the windows are made; however long that
// takes, the dialog is first shown with both lists filled and the first real devices chosen,
// never empty and filled afterwards.
void TestStartup::the_setup_dialog_shows_its_lists_whole_however_late_the_devices_come() {
    // Shared with the function below, which holds its own copy of the pointer, so the backend
    // lives as long as either side needs it.
    auto backend = std::make_shared<LoopbackBackend>();
    auto registry = MidiDeviceRegistry::madeAside([backend](MidiDeviceRegistry& devices) {
        // Long enough for the window to be under construction before any device exists; a dialog
        // that did not wait for the devices would be caught with empty lists.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow server
        backend->addOutput("A");
        backend->addOutput("B");
        backend->addInput("C");
        devices.addBackend(backend);
        // A separate backend for the default output, writing to the same log as the first; its one
        // device becomes the "Default" entry at the head of the output list.
        auto defaultBackend = std::make_shared<LoopbackBackend>(backend->log());
        defaultBackend->addOutput("Default");
        devices.setDefaultOutput(defaultBackend);
        devices.keepFirstListings();
    });
    frmMain window(registry);
    window.setEndProgram([] {});
    QStringList atFirstShow;
    struct ShowWatcher : QObject {
        QStringList* seen;
        explicit ShowWatcher(QStringList* into) : seen(into) {}
        // Installed on the application, the filter sees an event before its receiver does, so the
        // lists are read as they stand when the dialog is about to appear. Only the first showing
        // is recorded, and returning false lets the event go on.
        bool eventFilter(QObject* watched, QEvent* event) override {
            auto* setup = qobject_cast<MIDISetupForm*>(watched);
            if (setup && event->type() == QEvent::Show && seen->isEmpty()) {
                // Outputs are read first, then inputs. Each list becomes its entries joined by
                // commas, then ">" and the chosen entry.
                for (const QComboBox* list : {setup->ComboMidiOut, setup->ComboMidiIn}) {
                    QStringList entries;
                    for (int i = 0; i < list->count(); ++i) {
                        entries << list->itemText(i);
                    }
                    *seen << entries.join(u',') + u'>' + list->currentText();
                }
            }
            return false;
        }
    } watcher(&atFirstShow);
    qApp->installEventFilter(&watcher);
    whenModal(QStringLiteral("CmdOk"));
    window.Form_Load();
    qApp->removeEventFilter(&watcher);
    // "Default,A,B>A" means three outputs with A chosen, not the default that heads the list.
    // "C>C" means the input list has no default entry at all.
    QCOMPARE(atFirstShow, QStringList({"Default,A,B>A", "C>C"}));
}

void TestStartup::window_has_its_caption_place_and_size() {
    Program program;
    program.load();
    QCOMPARE(program.window.windowTitle(), QString("Velmoro"));
    // The client area must hold the parts checked below: the lower right panel ends at 167 + 467 =
    // 634 of 635 across, and the test frame at 74 + 122 = 196 of 201 down.
    QCOMPARE(program.window.centralWidget()->size(), QSize(635, 201));
    // The place is final once the window is on the screen: a frame only known then may move it.
    QVERIFY(QTest::qWaitForWindowExposed(&program.window));
    QCOMPARE(program.window.pos(), QPoint(80, 80));
    QVERIFY(!program.window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(program.window.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QCOMPARE(program.window.channelControls()->Frame1->geometry(), QRect(2, 6, 625, 65));
    QCOMPARE(program.window.testPanel()->Frame2->geometry(), QRect(2, 74, 156, 122));
    QCOMPARE(program.window.testPanel()->Frame2->title(), QString("MIDI Test"));
    QCOMPARE(program.window.Panel3D3->geometry(), QRect(167, 111, 467, 45));
    QVERIFY(program.window.font().bold());
    // The window around the client area is fixed as well, so it can be neither resized nor
    // maximised.
    QMenuBar* menuBar = program.window.menuBar();
    // The menu bar's height depends on the desktop's font and style, so it is added, not written
    // as a number: a bar 22 high gives 635 by 223.
    QCOMPARE(program.window.size(), QSize(635, 201 + menuBar->height()));
    QCOMPARE(program.window.minimumSize(), program.window.size());
    QCOMPARE(program.window.maximumSize(), program.window.size());
    // The menus are in the desktop's menu font, regular, not in the window's bold one.
    QCOMPARE(menuBar->font(), QApplication::font(menuBar));
    // Checked apart from the comparison above, which a bold font on both sides would satisfy.
    QVERIFY(!menuBar->font().bold());
}

void TestStartup::menus_hold_their_entries() {
    Program program;
    program.load();
    const auto menus = program.window.menuBar()->actions();
    QCOMPARE(menus.size(), 3);
    QCOMPARE(menus[0]->text(), QString("&File"));
    QCOMPARE(menus[1]->text(), QString("&MIDI"));
    QCOMPARE(menus[2]->text(), QString("&Help"));
    QCOMPARE(program.window.Exit->text(), QString("E&xit"));
    QCOMPARE(program.window.MIDISetup->text(), QString("MIDI &Setup"));
    // The index in parentheses is part of the object name, so a lookup by name has to spell it
    // out, as the next line does.
    QCOMPARE(program.window.HHelp->objectName(), QString("HHelp(0)"));
    QVERIFY(program.window.findChild<QAction*>("MnuHHelp(0)"));
}

void TestStartup::midi_setup_reopens_the_dialog() {
    Program program;
    program.load();
    MIDISetupForm* kept = program.window.setupForm();
    QVERIFY(kept);
    // Drops the entries from the start, so the comparison below covers the second showing alone.
    program.devices.log().clear();
    whenModal("CmdOk", [](QWidget* dialog) {
        dialog->findChild<QComboBox*>("ComboMidiOut")->setCurrentIndex(2);
    });
    program.window.MIDISetup->trigger();
    QCOMPARE(program.window.setupForm(), kept);  // shown again without loading
    // The input is closed and reopened first, though only the output was changed; then A closes
    // before B opens. The list must match whole, so one extra open or close would fail it too.
    QCOMPARE(program.devices.log().entries(),
             (QStringList{"in close C", "in open C", "out close A", "out open B"}));
    QVERIFY(program.b->isOpen());
}

void TestStartup::shutdown_stops_and_closes_the_ports_then_ends_data() {
    QTest::addColumn<bool>("byMenu");
    QTest::newRow("File, Exit") << true;
    QTest::newRow("closing the window") << false;
}

// Both ways out must give the same result: the input closes before the output, so nothing can
// still arrive to be passed on, and the program ends exactly once.
void TestStartup::shutdown_stops_and_closes_the_ports_then_ends() {
    QFETCH(bool, byMenu);
    Program program;
    program.load();
    program.devices.log().clear();
    // Forgets what the output got during the start. No note is played in this test, so there is
    // nothing to release and the list must still be empty at the end.
    program.a->clear();
    if (byMenu) {
        program.window.Exit->trigger();
    } else {
        program.window.close();
    }
    QCOMPARE(program.devices.log().entries(), (QStringList{"in close C", "out close A"}));
    QCOMPARE(program.ended, 1);
    QVERIFY(!program.a->isOpen());
    QVERIFY(!program.c->isOpen());
    QVERIFY(program.a->messages().empty());  // nothing more is sent
}

// Codes 0 and 8 must stay silent on both ports, while the others reach the user. The two named
// codes are taken from the enumeration, so these rows follow it if its values change.
void TestStartup::port_errors_are_shown_by_code_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("shown");
    QTest::newRow("input 0") << "input" << 0 << false;
    QTest::newRow("input 8") << "input" << 8 << false;
    QTest::newRow("input 3") << "input" << 3 << true;
    QTest::newRow("input 4 device failed") << "input" << int(MidiPortError::DeviceFailed) << true;
    QTest::newRow("input 5 messages lost") << "input" << int(MidiPortError::MessagesLost) << true;
    QTest::newRow("output 0") << "output" << 0 << false;
    QTest::newRow("output 8") << "output" << 8 << false;
    QTest::newRow("output 1") << "output" << 1 << true;
}

void TestStartup::port_errors_are_shown_by_code() {
    QFETCH(QString, port);
    QFETCH(int, code);
    QFETCH(bool, shown);
    Program program;
    program.load();
    program.shown.clear();
    // The signal is emitted on the window's own port object, so the report takes the path a real
    // one would, through the connections the window has made.
    if (port == QStringLiteral("input")) {
        emit program.window.MIDIInput1->ErrorRaised(code, QStringLiteral("the text"));
    } else {
        emit program.window.MIDIOutput1->ErrorRaised(code, QStringLiteral("the text"));
    }
    // An output's errors are shown from the event loop: a row that shows nothing lets it run.
    const QStringList expected = shown ? QStringList{QStringLiteral("the text")} : QStringList{};
    if (!shown) {
        QCoreApplication::processEvents();
    }
    // An empty list equals an empty expectation at the first look, so the wait alone would prove
    // nothing for a silent row; the events handled above give a wrong message its chance to
    // appear.
    QTRY_COMPARE(program.shown, expected);
}

void TestStartup::an_output_that_cannot_open_is_shown_naming_the_device() {
    Program program;
    // B is removed while the dialog is up: its entry is still in the list and can be chosen, but
    // opening it fails.
    program.load("CmdOk", [&](QWidget* dialog) {
        program.devices.backend->removeOutput("B");
        dialog->findChild<QComboBox*>("ComboMidiOut")->setCurrentIndex(2);
    });
    // Waits because an output's report is shown from the event loop and may come after load() has
    // returned. Exactly one message is expected for the one failed open.
    QTRY_COMPARE(program.shown.size(), 1);
    QVERIFY2(program.shown[0].contains("\"B\""), qPrintable(program.shown[0]));
    QVERIFY(program.window.isVisible());
}

// The count of messages tells the story: 1 when the device fails, 2 after two attempts to open it
// while it is gone, 3 when it fails again after a successful opening.
void TestStartup::a_vanished_input_is_shown_once_until_it_has_opened_again() {
    Program program;
    program.load();  // "Ok": the dialog is kept with its lists
    program.c->fail(QStringLiteral("the device went away"));
    QTRY_COMPARE(program.shown.size(), 1);
    QVERIFY2(program.shown[0].contains(QStringLiteral("stopped working")),
             qPrintable(program.shown[0]));

    // "Ok" tries the device that is gone: it says so once, naming it, and the input stays
    // closed (not started either: Start on the closed input would raise a box of its own).
    // A second "Ok" on it adds nothing.
    program.devices.backend->removeInput(QStringLiteral("C"));
    // The opening at the start is in the log as well; without this the later search for "in open
    // C" would find that one.
    program.devices.log().clear();
    for (int ok = 0; ok < 2; ++ok) {
        whenModal(QStringLiteral("CmdOk"));
        program.window.MIDISetup->trigger();
    }
    // A count that must not rise needs some time to pass before it is read; a waiting comparison
    // would stop as soon as it saw 2.
    QTest::qWait(20);  // a quiet moment: a third box would show now
    QCOMPARE(program.shown.size(), 2);
    QVERIFY2(program.shown[1].contains(QStringLiteral("\"C\"")) &&
                 program.shown[1].contains(QStringLiteral("no longer there")),
             qPrintable(program.shown[1]));
    QVERIFY(!program.devices.log().entries().contains(QStringLiteral("in open C")));
    // A handle of 0 marks the closed port, so this checks the window's own port, where the log
    // checked the device.
    QCOMPARE(program.window.MIDIInput1->PortHandle(), std::int16_t{0});

    // Back and opened, the device works again: its next failure is news.
    auto back = program.devices.backend->addInput(QStringLiteral("C"));
    // This successful opening is what makes the next failure worth reporting again. Without it the
    // failure below would be one more of a kind already told.
    whenModal(QStringLiteral("CmdOk"));
    program.window.MIDISetup->trigger();
    QVERIFY(back->isOpen());
    // Fails the new device, not the fixture's first one, which was removed and is no longer the
    // one the window has open.
    back->fail(QStringLiteral("the device went away"));
    QTRY_COMPARE(program.shown.size(), 3);
}

void TestStartup::without_sound_the_synthesizer_says_so_once_in_a_players_words() {
    // The built-in synthesizer is the only output, and no audio driver opens.
    auto registry = std::make_shared<MidiDeviceRegistry>();
    FluidSynthBackend::Options options = testSynthesizerOptions();
    // Replaces the list of drivers by a name that none has, so opening fails in the same way on a
    // machine with working sound.
    options.audioDrivers = {"no-such-driver"};
    registry->setDefaultOutput(std::make_shared<FluidSynthBackend>(options));
    // Its message handler is left alone here, so real message boxes come up and their wording can
    // be read.
    frmMain window(registry);
    window.setEndProgram([] {});

    // Plays the user: "Ok" in the setup dialog, "OK" in every message box, which is recorded.
    QStringList texts, details;
    int setupOks = 0;
    QTimer user;
    user.setInterval(5);
    // One handler serves both kinds of dialog, as a message box and the setup dialog can follow
    // each other in an order the test does not fix. Texts are read before the click, which closes
    // the box.
    connect(&user, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            texts << box->text();
            details << box->informativeText();
            box->button(QMessageBox::Ok)->click();
        } else if (auto* setup = qobject_cast<MIDISetupForm*>(modal)) {
            ++setupOks;
            setup->CmdOk->click();
        }
    });
    // Has to run before Form_Load, which would otherwise wait in the setup dialog with nobody to
    // press "Ok".
    user.start();
    window.Form_Load();
    window.show();
    for (int again = 0; again < 2; ++again) {
        window.MIDISetup->trigger();  // each "Ok" opens the synthesizer again, and fails again
    }
    QTest::qWait(50);  // a quiet moment: a further box would show now
    user.stop();

    // One "Ok" at the start and two from the menu make three failed openings, yet only one box may
    // have come: the same failure is not told again.
    QCOMPARE(setupOks, 3);
    QCOMPARE(texts.size(), 1);
    // The main text is compared whole: it names the output, gives the cause and says what to do,
    // and keeps the driver's name out.
    QCOMPARE(texts[0], QStringLiteral("Could not open the MIDI output \"Built-in synthesizer\": "
                                      "there is no sound output to play through. Start "
                                      "PipeWire, PulseAudio or JACK, or choose another MIDI "
                                      "output."));
    // The technical part belongs in the informative text. Only its beginning is fixed, up to the
    // driver that was tried; what follows is left open.
    QVERIFY2(details[0].startsWith(QStringLiteral("Details: no audio output: tried "
                                                  "no-such-driver")),
             qPrintable(details[0]));
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
