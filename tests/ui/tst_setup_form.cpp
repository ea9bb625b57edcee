/*
 * Drives the MIDI setup dialog over loopback devices and checks which ports it lists, opens and
 * closes. Building the form already does the loading, which fills both lists and opens the first
 * real devices, so results can be read straight after the constructor. "Ok" then closes and
 * reopens both ports on the current choice and hides the dialog, while "Cancel" leaves the ports
 * alone and destroys it. The loopback devices write their openings and closings to one log, which
 * tests clear before an action so that they compare only the entries of that action, in order.
 */
#include "FakeSystemPorts.h"
#include "LoopbackDevices.h"
#include "ModalDriver.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "setup/MIDISetupForm.h"

#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

namespace {
// What a tooltip shows, as text.
QString shownText(const QString& tooltip) {
    // The document resolves tags and entities as a tooltip does. A name whose "<b>" was not
    // escaped would lose it here and no longer equal the original.
    QTextDocument document;
    document.setHtml(tooltip);
    return document.toPlainText();
}

QStringList entries(const QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i) {
        texts << combo->itemText(i);
    }
    return texts;
}
}  // namespace

class TestSetupForm : public QObject {
    Q_OBJECT

private slots:
    void loading_opens_the_first_real_devices_data();
    void loading_opens_the_first_real_devices();
    void ok_reopens_both_ports_on_the_choice();
    void ok_hides_and_keeps_the_dialog();
    void cancel_destroys_and_the_next_loading_reopens_the_first_devices();
    void enter_and_escape_do_not_close_the_dialog();
    void controls_sit_where_designed();
    void the_input_list_has_the_focus_at_every_opening();
    void each_list_shows_whole_names_in_tooltips();
    void another_copys_ports_are_never_chosen_by_the_loading();
};

void TestSetupForm::loading_opens_the_first_real_devices_data() {
    QTest::addColumn<QStringList>("outputs");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("outEntries");
    // An index into the list with "Default" at 0, so 1 means the first real output.
    QTest::addColumn<int>("outSelected");
    QTest::addColumn<QStringList>("inEntries");
    // One log for outputs and inputs, so the order between the two kinds is checked as well.
    QTest::addColumn<QStringList>("log");

    // Two outputs give three entries, and A at index 1 is selected. The output is opened before
    // the input.
    QTest::newRow("outputs A and B, input C")
        << QStringList{"A", "B"} << QStringList{"C"} << QStringList{"Default", "A", "B"} << 1
        << QStringList{"C"} << QStringList{"out open A", "in open C"};
    QTest::newRow("no real output opens the default")
        << QStringList{} << QStringList{"C"} << QStringList{"Default"} << 0 << QStringList{"C"}
        << QStringList{"out open Default", "in open C"};
    // With no input there is no log entry for one, and the test also expects that no error is
    // raised.
    QTest::newRow("no input leaves the input closed")
        << QStringList{"A"} << QStringList{} << QStringList{"Default", "A"} << 1 << QStringList{}
        << QStringList{"out open A"};
}

void TestSetupForm::loading_opens_the_first_real_devices() {
    QFETCH(QStringList, outputs);
    QFETCH(QStringList, inputs);
    LoopbackDevices devices;
    // The devices are kept so that the first of each kind can be asked later whether it is open.
    std::vector<std::shared_ptr<LoopbackOutput>> outs;
    for (const auto& name : outputs) {
        outs.push_back(devices.backend->addOutput(name));
    }
    std::vector<std::shared_ptr<LoopbackInput>> ins;
    for (const auto& name : inputs) {
        ins.push_back(devices.backend->addInput(name));
    }
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    // Both spies must exist before the form, because the constructor opens the ports and an error
    // raised there would otherwise be missed.
    QSignalSpy inErrors(&input, &MidiInput::ErrorRaised);
    QSignalSpy outErrors(&output, &MidiOutput::ErrorRaised);

    MIDISetupForm form(input, output);

    QTEST(entries(form.ComboMidiOut), "outEntries");
    QTEST(form.ComboMidiOut->currentIndex(), "outSelected");
    QTEST(entries(form.ComboMidiIn), "inEntries");
    QTEST(devices.log().entries(), "log");
    QCOMPARE(inErrors.size() + outErrors.size(), 0);
    // Exactly one side is expected to be open: the first real output, or the default when there is
    // none.
    if (!outs.empty()) {
        QVERIFY(outs.front()->isOpen());
        QVERIFY(!devices.defaultOutput->isOpen());
    } else {
        QVERIFY(devices.defaultOutput->isOpen());
    }
    if (!ins.empty()) {
        QVERIFY(ins.front()->isOpen());
        // Being open is not enough. The message has to arrive in the queue, which shows that the
        // input was started too.
        QVERIFY(ins.front()->inject({0x90, 1, 1}));
        QCOMPARE(int(input.QueuedCount()), 1);  // started
    }
}

void TestSetupForm::ok_reopens_both_ports_on_the_choice() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    devices.backend->addOutput("B");
    auto c = devices.backend->addInput("C");
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    MIDISetupForm form(input, output);
    // Drops the entries of the loading, so that the comparison below sees only what "Ok" did.
    devices.log().clear();

    form.ComboMidiOut->setCurrentIndex(0);
    QTest::mouseClick(form.CmdOk, Qt::LeftButton);
    // "Ok" deals with the input first and the output second, the reverse of the loading. Each port
    // is closed before it is opened again.
    QCOMPARE(devices.log().entries(),
             (QStringList{"in close C", "in open C", "out close A", "out open Default"}));
    QVERIFY(devices.defaultOutput->isOpen());
    QVERIFY(!a->isOpen());
    QVERIFY(c->inject({0x90, 1, 1}));
    QCOMPARE(int(input.QueuedCount()), 1);  // started again

    // Unchanged, the next "Ok" closes and reopens both ports all the same.
    devices.log().clear();
    QTest::mouseClick(form.CmdOk, Qt::LeftButton);
    QCOMPARE(devices.log().entries(),
             (QStringList{"in close C", "in open C", "out close Default", "out open Default"}));
    QVERIFY(c->inject({0x90, 2, 1}));
    // The message from before is still queued, 1 + 1 = 2, so closing and reopening the input does
    // not empty its queue.
    QCOMPARE(int(input.QueuedCount()), 2);
}

void TestSetupForm::ok_hides_and_keeps_the_dialog() {
    LoopbackDevices devices;
    devices.backend->addOutput("A");
    devices.backend->addOutput("B");
    devices.backend->addInput("C");
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    // On the heap, since "Cancel" destroys the dialog. The QPointer turns null then, which is how
    // the test notices.
    QPointer<MIDISetupForm> form = new MIDISetupForm(input, output);

    // Has to be arranged before exec(), which blocks until the dialog is done. Entry 2 is B, a
    // choice that differs from the A of the loading.
    whenModal("CmdOk", [](QWidget* dialog) {
        dialog->findChild<QComboBox*>("ComboMidiOut")->setCurrentIndex(2);
    });
    form->exec();
    // The dialog is hidden but still exists, so its lists and choice survive until the next
    // exec().
    QVERIFY(form);
    QVERIFY(!form->isVisible());

    // Shown again, it keeps the previous choice and does not list or open anything on its own.
    devices.log().clear();
    // The checks run inside the callback, while the dialog is up, because after "Cancel" there is
    // no form left to ask.
    whenModal("CmdCancel", [&](QWidget*) {
        QCOMPARE(form->ComboMidiOut->currentIndex(), 2);
        QCOMPARE(entries(form->ComboMidiOut), (QStringList{"Default", "A", "B"}));
        QVERIFY(devices.log().entries().isEmpty());
    });
    form->exec();
    // The destruction need not be finished when exec() returns, so the check keeps the event loop
    // running until it is.
    QTRY_VERIFY(form.isNull());
}

void TestSetupForm::cancel_destroys_and_the_next_loading_reopens_the_first_devices() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    auto b = devices.backend->addOutput("B");
    devices.backend->addInput("C");
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    QPointer<MIDISetupForm> form = new MIDISetupForm(input, output);
    // Moves the output from A, opened by the loading, to B, so that the later return to A can be
    // seen.
    form->ComboMidiOut->setCurrentIndex(2);
    QTest::mouseClick(form->CmdOk, Qt::LeftButton);
    QVERIFY(b->isOpen());

    QTest::mouseClick(form->CmdCancel, Qt::LeftButton);
    QTRY_VERIFY(form.isNull());
    QVERIFY(b->isOpen());  // "Cancel" leaves the ports as they are

    devices.log().clear();
    // A new form over the same input and output, with B and C still open from before.
    MIDISetupForm again(input, output);
    QCOMPARE(again.ComboMidiOut->currentIndex(), 1);
    // The earlier choice of B is not remembered by the new form. The input is closed and opened
    // again although C is the same device as before.
    QCOMPARE(devices.log().entries(),
             (QStringList{"out close B", "out open A", "in close C", "in open C"}));
    QVERIFY(a->isOpen());
    QVERIFY(!b->isOpen());
}

void TestSetupForm::enter_and_escape_do_not_close_the_dialog() {
    LoopbackDevices devices;
    devices.backend->addOutput("A");
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    MIDISetupForm form(input, output);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(QApplication::focusWidget(), form.ComboMidiIn);
    // The keys go to the form and also to the "Ok" button, where Return or Enter could press it.
    // Return and Enter are different keys in Qt, so both are tried.
    for (QWidget* target : {static_cast<QWidget*>(&form), static_cast<QWidget*>(form.CmdOk)}) {
        QTest::keyClick(target, Qt::Key_Escape);
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
    }
    QVERIFY(form.isVisible());
    // Stands for a close request from the window system, which would hide an ordinary dialog.
    form.close();
    QVERIFY(form.isVisible());  // only its two buttons close it
    QVERIFY(!form.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!form.windowFlags().testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(!form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

    // Focus order: ComboMidiIn, ComboMidiOut, CmdOk, CmdCancel.
    for (QWidget* next :
         {static_cast<QWidget*>(form.ComboMidiOut), static_cast<QWidget*>(form.CmdOk),
          static_cast<QWidget*>(form.CmdCancel), static_cast<QWidget*>(form.ComboMidiIn)}) {
        // Tab goes to whatever has the focus now, so each step starts from the previous one. The
        // fourth step leads back to the first list and proves the circle is closed.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    form.CmdCancel_Click();
}

void TestSetupForm::controls_sit_where_designed() {
    LoopbackDevices devices;
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    MIDISetupForm form(input, output);
    QCOMPARE(form.windowTitle(), QString("MIDI Setup"));
    // Sizes and places are fixed pixels, and a control's geometry is relative to its parent. A
    // change to the layout has to be made here as well.
    QCOMPARE(form.size(), QSize(421, 80));
    QCOMPARE(form.CmdOk->geometry(), QRect(334, 16, 67, 25));
    QCOMPARE(form.ComboMidiOut->geometry(), QRect(164, 36, 151, 21));
    QCOMPARE(form.CmdOk->text(), QString("Ok"));
    QCOMPARE(form.CmdCancel->text(), QString("Cancel"));
    // The form's font is bold but the button's is not, so the button must not simply inherit it.
    QVERIFY(form.font().bold());
    QVERIFY(!form.CmdOk->font().bold());
    // Compared as a floating-point size, because pointSize() would lose the quarter point.
    QCOMPARE(form.CmdOk->font().pointSizeF(), 8.25);
}

void TestSetupForm::the_input_list_has_the_focus_at_every_opening() {
    LoopbackDevices devices;
    devices.backend->addOutput("A");
    devices.backend->addInput("C");
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    MIDISetupForm form(input, output);
    // One form is shown three times, since "Ok" only hides it. The first opening alone would not
    // show whether the focus is set again.
    for (int opening = 1; opening <= 3; ++opening) {
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QVERIFY2(QApplication::focusWidget() == form.ComboMidiIn,
                 qPrintable(QStringLiteral("opening %1: %2")
                                .arg(opening)
                                .arg(QApplication::focusWidget()
                                         ? QApplication::focusWidget()->objectName()
                                         : QStringLiteral("nothing"))));
        // Takes the focus away from the input list. If it stayed there, the next opening could
        // pass without the dialog doing anything.
        form.CmdOk->setFocus();  // as a click on it would
        QTest::mouseClick(form.CmdOk, Qt::LeftButton);
        QVERIFY(!form.isVisible());
    }
}

// Names far longer than a list's box: the entry under the pointer and the selected one show
// whole, as plain text, and the dialog keeps its size.
void TestSetupForm::each_list_shows_whole_names_in_tooltips() {
    // The name holds markup on purpose, and the input's name below holds an ampersand: both must
    // appear literally in the tooltip.
    const QString longOut =
        QStringLiteral("fluidsynth-midi:midi_00_playback_of_a_long_name <b>1</b>");
    const QString otherOut = QStringLiteral("jack-keyboard:midi_out with a name to cut short");
    const QString longIn = QStringLiteral("Keystation 49 MK3:Keystation 49 MK3 MIDI 1 & more");
    LoopbackDevices devices;
    devices.backend->addOutput(longOut);
    devices.backend->addOutput(otherOut);
    devices.backend->addInput(longIn);
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    MIDISetupForm form(input, output);
    // Taken before the long names are shown or selected, to be compared at the end.
    const QSize size = form.size();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // The list itself carries the name of its selected entry, here entry 1 as chosen by the
    // loading.
    QCOMPARE(shownText(form.ComboMidiOut->toolTip()), longOut);
    QCOMPARE(shownText(form.ComboMidiIn->toolTip()), longIn);
    // Starts at 0, so the default entry needs a tooltip with its name too.
    for (int i = 0; i < form.ComboMidiOut->count(); ++i) {
        QCOMPARE(shownText(form.ComboMidiOut->itemData(i, Qt::ToolTipRole).toString()),
                 form.ComboMidiOut->itemText(i));
    }
    QCOMPARE(shownText(form.ComboMidiIn->itemData(0, Qt::ToolTipRole).toString()), longIn);
    // The list's tooltip has to follow the selection at once, without "Ok".
    form.ComboMidiOut->setCurrentIndex(2);
    QCOMPARE(shownText(form.ComboMidiOut->toolTip()), otherOut);
    QCOMPARE(form.size(), size);
}

// Another running copy of the program offers ports, and nothing else real does: the loading opens
// none of them, but the default output and the copy's own virtual input.
void TestSetupForm::another_copys_ports_are_never_chosen_by_the_loading() {
    // The first list holds outputs and the second inputs, seen from this program: the other copy's
    // "in" is something we can send to, so it is offered as an output.
    auto system = std::make_shared<FakeSystemPorts>(
        QStringList{"Velmoro (2):in", "Velmoro (2):virtual input"},
        QStringList{"Velmoro (2):out", "Velmoro (2):virtual output"});
    LoopbackDevices devices;
    // No loopback device is added, so these ports and the default output are all there is to
    // choose from.
    devices.registry->addBackend(system);
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    MIDISetupForm form(input, output);

    QCOMPARE(form.ComboMidiOut->currentIndex(), 0);
    QCOMPARE(form.ComboMidiIn->currentText(),
             QStringLiteral("Velmoro virtual input (other programs connect here)"));
    // The whole record is compared: one port was opened, and neither of the other copy's outputs
    // or inputs is in it.
    QCOMPARE(system->opened, QList<QByteArray>{"virtual input"});
    // Both stay in the lists, to be chosen by hand.
    QVERIFY(entries(form.ComboMidiOut).contains(QStringLiteral("Velmoro (2):in")));
    QVERIFY(entries(form.ComboMidiIn).contains(QStringLiteral("Velmoro (2):out")));
}

QTEST_MAIN(TestSetupForm)
#include "tst_setup_form.moc"
