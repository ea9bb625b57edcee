// MIDI thru when the input and the output are ports of the program's one ALSA sequencer client:
// the MIDI thread passes messages on as they arrive, and the wire gets exactly the bytes, in
// exactly the order, that the window's own thru handling sends. The setup dialog lists the
// sequencer's devices by name and opens the first real ones. Runs in the guest of the
// "alsa_guest" fixture; the peers are sequencer clients in the test's own process.

#include "AlsaPeer.h"
#include "ThruStreams.h"
#include "backends/alsa/AlsaBackend.h"
#include "devices/SystemDevices.h"
#include "frmMain.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "setup/MIDISetupForm.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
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
        // What the MIDI thread drops (a controller of the selected channel) leaves nothing to
        // wait for: a moment for it to be read before the next step.
        QTest::qWait(30);
        return enough;
    }
    bool waitPassedOnAlone(std::size_t count) override {
        // The recorder reads in a thread of its own: this wait runs no event loop.
        QDeadlineTimer deadline(5000);
        while (m_recorder.received().size() < count) {
            if (deadline.hasExpired()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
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
    addSeedRows();
}

void AlsaThruTest::the_wire_gets_what_the_window_path_sends_on_random_streams() {
    QFETCH(quint32, seed);
    const Stream stream = withExclusives(randomStream(seed), seed);
    const WindowPathRun expected = runWindowPath(stream);
    if (QTest::currentTestFailed()) {
        return;
    }
    m_recorder->clearReceived();
    AlsaPath alsa(*m_sender, *m_recorder);
    std::vector<QString> shown;
    const std::vector<QByteArray> got = runDevicePath(alsa, stream, expected, shown);
    compareWithWindowPath(QStringLiteral("ALSA"), got, shown, expected);
}

QTEST_MAIN(AlsaThruTest)
#include "tst_alsa_thru.moc"
