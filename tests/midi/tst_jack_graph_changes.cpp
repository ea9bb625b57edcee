// PipeWire's JACK (run through pw-jack): a synthesizer with audio ports that comes and goes on
// the program's output changes the graph's driver, and with it the frame counter jumps by hours,
// forward or back. That is no cycle the program missed: a stream into its input goes on, and no
// stall of seconds or hours is said. A busy machine may still make the program miss a cycle or
// two for real (21 ms each at PipeWire's quantum), and saying so is right.
#include "ExactJackPeer.h"
#include "PortTesting.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <jack/jack.h>

#include <memory>
#include <vector>

namespace {

const QString ClientName = QStringLiteral("VelmoroGraph");
const QByteArray Sink = "Velmoro-test-null-sink:playback_FL";

// A client of the test's own, to wait for ports and connect them.
class Patchbay {
public:
    Patchbay() : m_client(jack_client_open("graph-patchbay", JackNoStartServer, nullptr)) {}
    ~Patchbay() {
        if (m_client) {
            jack_client_close(m_client);
        }
    }
    Patchbay(const Patchbay&) = delete;
    Patchbay& operator=(const Patchbay&) = delete;
    bool ok() const { return m_client != nullptr; }
    bool waitForPort(const QByteArray& name) {
        return QTest::qWaitFor([&] { return jack_port_by_name(m_client, name.constData()); },
                               10000);
    }
    bool connect(const QByteArray& from, const QByteArray& to) {
        const int result = jack_connect(m_client, from.constData(), to.constData());
        return result == 0 || result == EEXIST;
    }

private:
    jack_client_t* m_client;
};

}  // namespace

class JackGraphChangesTest : public QObject {
    Q_OBJECT

private slots:
    void a_synthesizer_coming_and_going_is_no_missed_cycle();
};

void JackGraphChangesTest::a_synthesizer_coming_and_going_is_no_missed_cycle() {
    auto jack = JackBackend::create(ClientName);
    QVERIFY2(jack, "no JACK server: run this through pw-jack on the test bed's PipeWire");
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(std::move(jack));
    Patchbay patchbay;
    QVERIFY(patchbay.ok());

    // What the report named: a stream into the program's virtual input.
    MidiInput input(devices);
    std::vector<ReportedError> reports;
    quint64 received = 0;
    connect(&input, &MidiInput::ErrorRaised, [&](int code, const QString& text) {
        reports.push_back({code, text});
    });
    connect(&input, &MidiInput::MessagesWaiting, [&] {
        while (input.QueuedCount() > 0) {
            ++received;
            input.setCommand(MidiInput::CommandDrop);
        }
    });
    input.DeviceCount();
    const auto inputs = devices->inputs();
    std::int16_t virtualIndex = -1;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].device.isVirtual) {
            virtualIndex = static_cast<std::int16_t>(i);
        }
    }
    QVERIFY(virtualIndex >= 0);
    input.setDeviceIndex(virtualIndex);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    ExactJackPeer sender(QStringLiteral("graph-sender"));
    QVERIFY2(sender.start(), qPrintable(sender.lastError()));
    QVERIFY(patchbay.connect(sender.outputPort().toUtf8(), ClientName.toUtf8() + ":virtual input"));
    // 8 note-ons a cycle for about 20 s: a stream, so that a missed cycle would be a box.
    QVERIFY2(sender.startFlood(8, 1000), qPrintable(sender.lastError()));
    QVERIFY(QTest::qWaitFor([&] { return received > 100; }, 10000));

    MidiOutput output(devices);
    for (int round = 0; round < 3; ++round) {
        // A synthesizer playing into the sink, on the program's output; then it quits, or is
        // killed.
        QProcess synthesizer;
        synthesizer.setProgram(QStringLiteral("jack_midisine"));
        synthesizer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        synthesizer.setStandardOutputFile(QProcess::nullDevice());
        synthesizer.start();
        QVERIFY(synthesizer.waitForStarted());
        QVERIFY(patchbay.waitForPort("midisine:midi_in"));
        QVERIFY(patchbay.waitForPort("midisine:audio_out"));
        QVERIFY(patchbay.waitForPort(Sink));
        QVERIFY(patchbay.connect("midisine:audio_out", Sink));
        output.DeviceCount();
        output.setDeviceIndex(deviceIndex(devices->outputs(), QStringLiteral("midisine:midi_in"),
                                          &MidiDevice::portName));
        QVERIFY(output.DeviceIndex() >= 0);
        output.setCommand(MidiOutput::CommandOpen);
        // The stream goes on for a while with the synthesizer in the graph, and again once it
        // has gone.
        const auto streamGoesOn = [&] {
            const quint64 before = received;
            return QTest::qWaitFor([&] { return received > before + 200; }, 10000);
        };
        QVERIFY(streamGoesOn());
        if (round == 1) {
            synthesizer.kill();
        } else {
            synthesizer.terminate();
        }
        QVERIFY(synthesizer.waitForFinished());
        QVERIFY(streamGoesOn());
        output.setCommand(MidiOutput::CommandClose);
    }
    const quint64 before = received;
    QVERIFY(QTest::qWaitFor([&] { return received > before + 100; }, 10000));
    // Stalls under a second are said in milliseconds; the jump was said in seconds.
    const QRegularExpression seconds(QStringLiteral("\\d s \\(|\\d s in all"));
    QString said;
    bool saidSeconds = false;
    for (const ReportedError& report : reports) {
        said += QStringLiteral("%1: %2\n").arg(report.code).arg(report.text);
        saidSeconds = saidSeconds || report.text.contains(seconds);
    }
    if (!reports.empty()) {
        qInfo("said while the graph changed:\n%s", qPrintable(said));
    }
    QVERIFY2(!saidSeconds, qPrintable(said));
}

QTEST_GUILESS_MAIN(JackGraphChangesTest)
#include "tst_jack_graph_changes.moc"
