// Which output the setup dialog's loading opens: the first real device, else the built-in
// synthesizer; a virtual port of our own is never taken for a real device.
#include "FluidSynthBackend.h"
#include "LoopbackBackend.h"
#include "MIDISetupForm.h"
#include "MidiInput.h"
#include "MidiOutput.h"

#include <QApplication>
#include <QComboBox>
#include <QTest>

namespace {

/// A backend whose only output is a virtual port, as the system backends end their lists.
class VirtualPortBackend : public MidiBackend {
public:
    // An opened port that reports every message as sent and leaves the error text alone; the test
    // asks whether a port is opened, not what passes through it.
    class Connection : public MidiOutputConnection {
    public:
        bool send(std::span<const std::uint8_t>, std::int16_t, QString*) override {
            return true;
        }
    };
    std::vector<MidiDevice> outputDevices() override {
        return {{QStringLiteral("Velmoro virtual output (other programs connect here)"),
                 QStringLiteral("virtual output"), true}};
    }
    std::vector<MidiDevice> inputDevices() override { return {}; }
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice&, QString*) override {
        // Counted before the connection is made, so an attempt to open the virtual port shows in
        // the test even if the dialog's list and selection look right.
        ++opens;
        return std::make_unique<Connection>();
    }
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice&, MidiInputSink*,
                                                   QString* error) override {
        *error = QStringLiteral("no input");
        return nullptr;
    }
    int opens = 0;
};

}  // namespace

class SynthesizerChoiceTest : public QObject {
    Q_OBJECT

private slots:
    // Each row says which outputs exist and the exact entries the dialog must list, in order. The
    // synthesizer leads in all four rows, so a real output sits at entry 1 and the virtual port
    // comes last.
    void loading_opens_the_first_real_output_else_the_synthesizer_data() {
        QTest::addColumn<bool>("realOutput");
        QTest::addColumn<bool>("virtualOutput");
        QTest::addColumn<QStringList>("entries");
        const QString synth = QStringLiteral("Built-in synthesizer");
        const QString virtualPort =
            QStringLiteral("Velmoro virtual output (other programs connect here)");
        QTest::newRow("no output at all") << false << false << QStringList{synth};
        QTest::newRow("only our virtual port") << false << true << QStringList{synth, virtualPort};
        QTest::newRow("a real output") << true << false << QStringList{synth, QStringLiteral("A")};
        QTest::newRow("a real output and our virtual port")
            << true << true << QStringList{synth, QStringLiteral("A"), virtualPort};
    }
    void loading_opens_the_first_real_output_else_the_synthesizer() {
        QFETCH(bool, realOutput);
        QFETCH(bool, virtualOutput);
        QFETCH(QStringList, entries);

        auto devices = std::make_shared<MidiDeviceRegistry>();
        // Made in every row but registered only where the row asks for it, so that its count of
        // openings can be checked without a condition.
        auto virtualPorts = std::make_shared<VirtualPortBackend>();
        if (virtualOutput) {
            devices->addBackend(virtualPorts);  // added first; still listed after the real devices
        }
        auto loopback = std::make_shared<LoopbackBackend>();
        // Stays null in the rows without a real output; it is dereferenced only under realOutput.
        std::shared_ptr<LoopbackOutput> a;
        if (realOutput) {
            a = loopback->addOutput(QStringLiteral("A"));
        }
        loopback->addInput(QStringLiteral("C"));
        devices->addBackend(loopback);
        FluidSynthBackend::Options options;
        options.audio = false;
        auto synthesizer = std::make_shared<FluidSynthBackend>(options);
        // The synthesizer becomes the registry's default output instead of one more added backend.
        // This has to precede the form, whose constructor already lists the devices and opens the
        // ports.
        devices->setDefaultOutput(synthesizer);

        MidiInput input(devices);
        MidiOutput output(devices);
        MIDISetupForm form(input, output);

        QStringList listed;
        for (int i = 0; i < form.ComboMidiOut->count(); ++i) {
            listed << form.ComboMidiOut->itemText(i);
        }
        QCOMPARE(listed, entries);
        QVERIFY(output.PortHandle() >= 1);
        QCOMPARE(virtualPorts->opens, 0);
        if (realOutput) {
            // The synthesizer takes entry 0 of the list, so the combo index runs one ahead of the
            // device index: entry 1 is device 0.
            QCOMPARE(form.ComboMidiOut->currentIndex(), 1);
            QCOMPARE(output.DeviceIndex(), std::int16_t(0));
            QVERIFY(a->isOpen());
            QVERIFY2(!synthesizer->synthesizer(),
                     "the synthesizer was made though a real output exists");
        } else {
            // Entry 0 stands for DefaultDevice, not for a numbered device. Here the synthesizer
            // must exist, while in the other branch it must still be null: it is made on demand,
            // not at registration.
            QCOMPARE(form.ComboMidiOut->currentIndex(), 0);
            QCOMPARE(output.DeviceIndex(), MidiOutput::DefaultDevice);
            QVERIFY(synthesizer->synthesizer());
            // The dialog did not wait for the SoundFont; the port plays once it is there.
            QVERIFY(synthesizer->synthesizer()->waitUntilReady(20000));
        }
    }
};

// Supplies the QApplication that the dialog, being a widget, needs before it can be constructed.
QTEST_MAIN(SynthesizerChoiceTest)
#include "SynthesizerChoiceTest.moc"
