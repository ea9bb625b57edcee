// Which output the setup dialog's loading opens: the first real device, else the built-in
// synthesizer; neither a virtual port of our own nor the ALSA sequencer's Midi Through is taken
// for a real device.
#include "FakeSystemPorts.h"
#include "SynthesizerProbe.h"
#include "TestSynthesizer.h"
#include "loopback/LoopbackBackend.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "setup/MIDISetupForm.h"
#include "synth/FluidSynthBackend.h"

#include <QApplication>
#include <QComboBox>
#include <QTest>

// Each row describes the outputs on offer. The test builds the dialog over them and compares the
// entries it lists, the port it opened and whether a synthesizer was made at all.
class SynthesizerChoiceTest : public QObject {
    Q_OBJECT

private slots:
    void loading_opens_the_first_real_output_else_the_synthesizer_data() {
        QTest::addColumn<QStringList>("systemPorts");  // as the lister gives them
        QTest::addColumn<bool>("virtualOutput");
        QTest::addColumn<bool>("realOutput");  // a loopback output "A", listed after the system's
        // The synthesizer is the default output and stands at entry 0, so entry 1 is the first
        // device.
        QTest::addColumn<QStringList>("entries");
        // Stays empty when "A" is the one to open, since that belongs to the loopback backend and
        // is checked through its own isOpen().
        QTest::addColumn<QString>("opened");  // the system port opened, if any
        const QString synth = QStringLiteral("Built-in synthesizer");
        const QString virtualPort =
            QStringLiteral("Velmoro virtual output (other programs connect here)");
        const QString through = QStringLiteral("Midi Through:Midi Through Port-0 14:0");
        const QString fluid = QStringLiteral("FLUID Synth (2345):Synth input port (2345:0) 128:0");
        QTest::newRow("no output at all")
            << QStringList{} << false << false << QStringList{synth} << QString();
        QTest::newRow("only our virtual port")
            << QStringList{} << true << false << QStringList{synth, virtualPort} << QString();
        QTest::newRow("a real output") << QStringList{} << false << true
                                       << QStringList{synth, QStringLiteral("A")} << QString();
        QTest::newRow("a real output and our virtual port")
            << QStringList{} << true << true << QStringList{synth, QStringLiteral("A"), virtualPort}
            << QString();
        // Our own ALSA port is missing from the expected entries, while Midi Through is listed but
        // not chosen. With neither usable, the synthesizer is opened.
        QTest::newRow("only Midi Through and our own ALSA port")
            << QStringList{through, QStringLiteral("Velmoro:out 130:0")} << true << false
            << QStringList{synth, through, virtualPort} << QString();
        // The lister gives Midi Through first, yet the real port moves ahead of it to entry 1 and
        // is the one opened.
        QTest::newRow("Midi Through listed before a real synthesizer")
            << QStringList{through, fluid} << true << false
            << QStringList{synth, fluid, through, virtualPort} << fluid;
        // "A" comes from a backend added later and still goes before Midi Through: the order holds
        // across backends, not just within one.
        QTest::newRow("Midi Through and a real output of another backend")
            << QStringList{through} << false << true
            << QStringList{synth, QStringLiteral("A"), through} << QString();
    }
    void loading_opens_the_first_real_output_else_the_synthesizer() {
        QFETCH(QStringList, systemPorts);
        QFETCH(bool, virtualOutput);
        QFETCH(bool, realOutput);
        QFETCH(QStringList, entries);
        QFETCH(QString, opened);

        auto devices = std::make_shared<MidiDeviceRegistry>();
        auto system = std::make_shared<FakeSystemPorts>(systemPorts, QStringList{}, virtualOutput);
        // Without ports the fake is left out of the registry, but its record of opened ports is
        // still compared below and must be empty.
        if (!systemPorts.isEmpty() || virtualOutput) {
            devices->addBackend(system);  // added first; its extras still come after real devices
        }
        auto loopback = std::make_shared<LoopbackBackend>();
        std::shared_ptr<LoopbackOutput> a;
        if (realOutput) {
            a = loopback->addOutput(QStringLiteral("A"));
        }
        // The same input in every row, so that the rows differ in their outputs alone.
        loopback->addInput(QStringLiteral("C"));
        devices->addBackend(loopback);
        FluidSynthBackend::Options options = testSynthesizerOptions();
        options.audio = false;
        auto synthesizer = std::make_shared<FluidSynthBackend>(options);
        // This is what puts the synthesizer at entry 0 and makes it the choice when there is no
        // real output.
        devices->setDefaultOutput(synthesizer);

        MidiInput input(devices);
        MidiOutput output(devices);
        // The constructor does the whole loading. The dialog is never shown, and everything below
        // checks what building it left behind.
        MIDISetupForm form(input, output);

        QStringList listed;
        for (int i = 0; i < form.ComboMidiOut->count(); ++i) {
            listed << form.ComboMidiOut->itemText(i);
        }
        QCOMPARE(listed, entries);
        QVERIFY(output.PortHandle() >= 1);
        // The whole list is compared, so an additional system port in it fails the row as well.
        QCOMPARE(system->opened,
                 opened.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{opened.toUtf8()});
        if (realOutput || !opened.isEmpty()) {
            // Entry 1 of the list is device 0 of the output, because the default takes entry 0 and
            // has no device number of its own.
            QCOMPARE(form.ComboMidiOut->currentIndex(), 1);
            QCOMPARE(output.DeviceIndex(), std::int16_t(0));
            // In the row that opens the FLUID port there is no "A": the pointer is null, both
            // sides are false and the comparison holds.
            QCOMPARE(a != nullptr && a->isOpen(), realOutput);
            QVERIFY2(!synthesizerOf(*synthesizer),
                     "the synthesizer was made though a real output exists");
        } else {
            QCOMPARE(form.ComboMidiOut->currentIndex(), 0);
            QCOMPARE(output.DeviceIndex(), MidiOutput::DefaultDevice);
            // Here the synthesizer must have been made, the opposite of the branch above.
            QVERIFY(synthesizerOf(*synthesizer));
            // The dialog did not wait for the SoundFont; the port plays once it is there.
            QVERIFY(synthesizerOf(*synthesizer)->waitUntilReady(20000));
        }
    }
};

QTEST_MAIN(SynthesizerChoiceTest)
#include "tst_synthesizer_choice.moc"
