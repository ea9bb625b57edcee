// MIDI thru when the input and the output are ports of the program's one ALSA sequencer client:
// the MIDI thread passes messages on as they arrive, and the wire gets exactly the bytes, in
// exactly the order, that the window's own thru handling sends. The setup dialog lists the
// sequencer's devices by name and opens the first real ones. Runs in the guest of the
// "alsa_guest" fixture; the peers are sequencer clients in the test's own process.

#include "AlsaPeer.h"
#include "MIDISetupForm.h"
#include "MidiInput.h"
#include "MidiOutput.h"
#include "SystemDevices.h"
#include "ThruStreams.h"
#include "backends/alsa/AlsaBackend.h"
#include "frmMain.h"

#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <memory>
#include <vector>

namespace {

using namespace ThruStreams;

// A sender and a recorder of their own, as on JACK.
class AlsaPath : public Path {
public:
    AlsaPath(AlsaPeer& sender, AlsaPeer& recorder) : m_sender(sender), m_recorder(recorder) {}
    std::shared_ptr<MidiDeviceRegistry> devices() override {
        auto registry = std::make_shared<MidiDeviceRegistry>();
        registry->addBackend(AlsaBackend::create(QStringLiteral("VelmoroThruTest")));
        return registry;
    }
    QString inputName() const override { return m_sender.sourceEntry(); }
    QString outputName() const override { return m_recorder.destinationEntry(); }
    void send(const std::vector<Cycle>& cycles) override {
        std::vector<QByteArray> messages;
        for (const Cycle& cycle : cycles) {
            for (const Event& event : cycle) {
                messages.push_back(event.bytes);
            }
        }
        QVERIFY(m_sender.sendBytes(messages));
    }
    bool waitForOutput(std::size_t count) override {
        // The window thread must run for what it sends itself (the patch list's program changes).
        const bool enough = QTest::qWaitFor([&] { return output().size() >= count; }, 5000);
        QTest::qWait(30);  // anything more would come now
        return enough;
    }
    std::vector<QByteArray> output() override { return m_recorder.received(); }

private:
    AlsaPeer& m_sender;
    AlsaPeer& m_recorder;
};

}  // namespace

class AlsaThruTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void the_setup_dialog_lists_devices_by_name_and_opens_the_first_real_ones();
    void the_wire_gets_what_the_window_path_sends_on_random_streams_data();
    void the_wire_gets_what_the_window_path_sends_on_random_streams();

private:
    std::unique_ptr<AlsaPeer> m_sender;
    std::unique_ptr<AlsaPeer> m_recorder;
};

void AlsaThruTest::initTestCase() {
    QVERIFY2(::access("/dev/snd/seq", R_OK | W_OK) == 0,
             "no ALSA sequencer: this test runs in the guest of the \"alsa_guest\" fixture");
    m_sender = std::make_unique<AlsaPeer>(QStringLiteral("thru-sender"));
    m_recorder = std::make_unique<AlsaPeer>(QStringLiteral("thru-recorder"));
    QVERIFY(m_sender->ok() && m_recorder->ok());
}

void AlsaThruTest::the_setup_dialog_lists_devices_by_name_and_opens_the_first_real_ones() {
    frmMain window(createSystemDevices(QStringLiteral("VelmoroSetupTest")));
    window.setEndProgram([] {});
    window.setShowMessage([](const QString& text) { qWarning("box: %s", qPrintable(text)); });
    QStringList inputs;
    QStringList outputs;
    QTimer::singleShot(0, &window, [&] {
        MIDISetupForm* setup = window.setupForm();
        for (int i = 0; i < setup->ComboMidiIn->count(); ++i) {
            inputs << setup->ComboMidiIn->itemText(i);
        }
        for (int i = 0; i < setup->ComboMidiOut->count(); ++i) {
            outputs << setup->ComboMidiOut->itemText(i);
        }
        setup->CmdOk->click();
    });
    window.Form_Load();
    const QString all = inputs.join(QStringLiteral(", ")) + QStringLiteral(" / ") +
                        outputs.join(QStringLiteral(", "));
    // The sequencer's clients in the order it numbers them: VirMIDI's cards, then the peers;
    // Midi Through after every real one.
    QVERIFY2(inputs.value(0) == QStringLiteral("Virtual Raw MIDI 0-0:VirMIDI 0-0"),
             qPrintable(all));
    QVERIFY2(outputs.value(1) == QStringLiteral("Virtual Raw MIDI 0-0:VirMIDI 0-0"),
             qPrintable(all));
    const qsizetype sender = inputs.indexOf(m_sender->sourceEntry());
    const qsizetype through = inputs.indexOf(QStringLiteral("Midi Through:Midi Through Port-0"));
    QVERIFY2(sender > 0 && through > sender, qPrintable(all));
    QVERIFY2(outputs.indexOf(m_recorder->destinationEntry()) > 1 &&
                 outputs.indexOf(QStringLiteral("Midi Through:Midi Through Port-0")) >
                     outputs.indexOf(m_recorder->destinationEntry()),
             qPrintable(all));
    QCOMPARE(window.MIDIInput1->DeviceName(), inputs.value(0));
    QVERIFY(window.MIDIInput1->PortHandle() > 0);
    QCOMPARE(window.MIDIOutput1->DeviceName(), outputs.value(1));
    QVERIFY(window.MIDIOutput1->PortHandle() > 0);
    window.shutdown();
}

void AlsaThruTest::the_wire_gets_what_the_window_path_sends_on_random_streams_data() {
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u, 20261222u}) {
        QTest::addRow("seed %u", seed) << seed;
    }
}

void AlsaThruTest::the_wire_gets_what_the_window_path_sends_on_random_streams() {
    QFETCH(quint32, seed);
    const Stream stream = withExclusives(randomStream(seed), seed);
    std::vector<std::size_t> marks;
    LoopbackPath loopback;
    std::vector<QString> expectedShown;
    std::vector<Waited> waited;
    std::vector<QByteArray> expected = runProgram(loopback, stream, marks, expectedShown, waited);
    if (QTest::currentTestFailed()) {
        return;
    }
    // The MIDI thread passes on what waited as it arrives, before the channel change's own.
    passedInTheirCycles(expected, waited);
    m_recorder->clearReceived();
    AlsaPath alsa(*m_sender, *m_recorder);
    std::vector<QString> gotShown;
    std::vector<Waited> alsaWaited;
    const std::vector<QByteArray> got = runProgram(alsa, stream, marks, gotShown, alsaWaited);
    QVERIFY2(got == expected, qPrintable(difference(QStringLiteral("ALSA"), got, expected)));
    compareShown(QStringLiteral("ALSA"), gotShown, expectedShown);
}

QTEST_MAIN(AlsaThruTest)
#include "tst_alsa_thru.moc"
