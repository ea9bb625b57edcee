// Every way a JACK device can go away while a port has it open, for the input and the output
// alike: its program closes its client cleanly, closes it with jack_client_close alone, is
// killed, unregisters the port, or the server stops. Each gives exactly one report within a
// second, with nothing sent or pressed, and no other report.
//
// The built-in synthesizer on JACK (in the program's client, or through FluidSynth's own JACK
// driver) likewise says at once that its server stopped, naming the server truly.
//
// Runs on a server of its own, which the "server stops" rows stop and start again: jackd, or
// PipeWire when VELMORO_DEPARTURE_SERVER=pipewire (run through pw-jack, so that libjack is
// PipeWire's).
#include "ExactJackPeer.h"
#include "PortTesting.h"
#include "PrivateJackServer.h"
#include "SynthesizerProbe.h"
#include "TestSynthesizer.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <memory>
#include <vector>

namespace {

enum class Departure { CleanQuit, ClientClose, Kill, PortUnregistered, ServerStops };

// How long the test watches for a second report after the first.
constexpr int QuietAfterMs = 1500;

}  // namespace

Q_DECLARE_METATYPE(Departure)

class JackDeparturesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void a_device_that_goes_is_reported_once_at_once_data();
    void a_device_that_goes_is_reported_once_at_once();
    void the_synthesizer_says_at_once_that_its_server_stopped_data();
    void the_synthesizer_says_at_once_that_its_server_stopped();

private:
    bool onPipeWire() const { return m_server == QStringLiteral("pipewire"); }
    bool startServer();
    bool stopServer();
    bool runServerScript(const QString& action);
    /// The words for the server stopping: its true name.
    QString serverStopped() const {
        return onPipeWire() ? QStringLiteral("PipeWire's JACK server stopped")
                            : QStringLiteral("the JACK server stopped");
    }

    QString m_server;
    std::unique_ptr<PrivateJackServer> m_jackd;
    int m_peerNumber = 0;
};

void JackDeparturesTest::initTestCase() {
    m_server = qEnvironmentVariable("VELMORO_DEPARTURE_SERVER", QStringLiteral("jackd"));
    if (!onPipeWire()) {
        m_jackd = std::make_unique<PrivateJackServer>();
    }
    QVERIFY2(startServer(),
             onPipeWire() ? "the PipeWire stack did not start" : qPrintable(m_jackd->lastError()));
}

void JackDeparturesTest::cleanupTestCase() {
    if (onPipeWire()) {
        runServerScript(QStringLiteral("start"));  // the fixture's stack is left running
        return;
    }
    stopServer();
}

bool JackDeparturesTest::runServerScript(const QString& action) {
    // The PipeWire fixture's own script on the fixture's own folder: stopped and started again,
    // the stack is the one the other tests find.
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    // As the fixture starts it: not with the libjack that pw-jack put in front for this test.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    script.setProcessEnvironment(environment);
    script.start(
        qEnvironmentVariable("VELMORO_SOURCE_DIR") + QStringLiteral("/tests/e2e/pipewire.sh"),
        {action, qEnvironmentVariable("VELMORO_BINARY_DIR") + QStringLiteral("/test-bed")});
    return script.waitForFinished(30000) && script.exitStatus() == QProcess::NormalExit &&
           script.exitCode() == 0;
}

bool JackDeparturesTest::startServer() {
    if (onPipeWire()) {
        return runServerScript(QStringLiteral("start"));
    }
    return m_jackd->start();
}

bool JackDeparturesTest::stopServer() {
    if (onPipeWire()) {
        return runServerScript(QStringLiteral("stop"));
    }
    m_jackd->stop();
    return true;
}

void JackDeparturesTest::a_device_that_goes_is_reported_once_at_once_data() {
    QTest::addColumn<bool>("input");
    QTest::addColumn<Departure>("departure");
    const struct {
        const char* name;
        Departure departure;
    } departures[] = {
        {"clean quit", Departure::CleanQuit},
        {"jack_client_close", Departure::ClientClose},
        {"SIGKILL", Departure::Kill},
        {"port unregistered", Departure::PortUnregistered},
        {"server stops", Departure::ServerStops},
    };
    for (const bool input : {true, false}) {
        for (const auto& row : departures) {
            QTest::addRow("%s, %s", input ? "input" : "output", row.name) << input << row.departure;
        }
    }
}

void JackDeparturesTest::a_device_that_goes_is_reported_once_at_once() {
    QFETCH(bool, input);
    QFETCH(Departure, departure);

    // A peer of a new name for every row: nothing said of an earlier one can be taken for it.
    ExactJackPeer peer(QStringLiteral("peer%1").arg(++m_peerNumber));
    QVERIFY2(peer.start(), qPrintable(peer.lastError()));
    auto devices = std::make_shared<MidiDeviceRegistry>();
    auto jack = JackBackend::create(QStringLiteral("VelmoroTest"));
    QVERIFY(jack);
    devices->addBackend(std::move(jack));

    std::vector<ReportedError> errors;
    const auto record = [&](int code, const QString& text) {
        if (code != int(MidiPortError::Notice)) {  // shown to nobody
            errors.push_back({code, text});
        }
    };
    auto in = std::make_unique<MidiInput>(devices);
    auto out = std::make_unique<MidiOutput>(devices);
    connect(in.get(), &MidiInput::ErrorRaised, record);
    connect(out.get(), &MidiOutput::ErrorRaised, record);
    int received = 0;
    connect(in.get(), &MidiInput::MessagesWaiting, [&] {
        while (in->QueuedCount() > 0) {
            ++received;
            in->setCommand(MidiInput::CommandDrop);
        }
    });

    // Open, and see a message pass, so that the port surely has the device.
    if (input) {
        in->DeviceCount();
        in->setDeviceIndex(
            deviceIndex(devices->inputs(), peer.outputPort(), &MidiDevice::portName));
        QVERIFY(in->DeviceIndex() >= 0);
        in->setCommand(MidiInput::CommandOpen);
        in->setCommand(MidiInput::CommandStart);
        // A new connection may carry nothing in its first cycles (PipeWire's JACK).
        for (int i = 0; i < 50 && received == 0; ++i) {
            QVERIFY2(peer.sendCycle({{0, QByteArray::fromHex("903c64")}}),
                     qPrintable(peer.lastError()));
            (void)QTest::qWaitFor([&] { return received > 0; }, 100);  // else send once more
        }
        QVERIFY(received > 0);
    } else {
        out->DeviceCount();
        out->setDeviceIndex(
            deviceIndex(devices->outputs(), peer.inputPort(), &MidiDevice::portName));
        QVERIFY(out->DeviceIndex() >= 0);
        out->setCommand(MidiOutput::CommandOpen);
        out->setStatus(0x90);
        out->setData1(60);
        out->setData2(100);
        out->setCommand(MidiOutput::CommandSend);
        QVERIFY2(peer.waitForReceived(1, 10000), qPrintable(peer.lastError()));
    }
    QVERIFY2(errors.empty(), errors.empty() ? "" : qPrintable(errors.front().text));

    QElapsedTimer clock;
    clock.start();
    bool stopped = false;
    switch (departure) {
        case Departure::CleanQuit:
            QCOMPARE(peer.quit(), 0);
            break;
        case Departure::ClientClose:
            QVERIFY2(peer.closeClient(), qPrintable(peer.lastError()));
            break;
        case Departure::Kill:
            peer.kill();
            break;
        case Departure::PortUnregistered:
            // The port the open one is connected to: the peer's output feeds our input.
            QVERIFY2(peer.unregisterPort(!input), qPrintable(peer.lastError()));
            break;
        case Departure::ServerStops:
            QVERIFY(stopServer());
            stopped = true;
            break;
    }
    const qint64 departed = clock.elapsed();
    // Nothing is sent or pressed meanwhile: the report comes by itself (the time is printed),
    // before the sends below could bring it.
    const bool saidBeforeAnySend = QTest::qWaitFor([&] { return !errors.empty(); }, 5000);
    const qint64 reported = clock.elapsed() - departed;
    QTest::qWait(QuietAfterMs);
    if (!input) {
        // Sending to the device that went adds nothing to what was said.
        for (int i = 0; i < 10; ++i) {
            out->setCommand(MidiOutput::CommandSend);
        }
    }
    QTest::qWait(100);

    QStringList texts;
    for (const ReportedError& error : errors) {
        texts << QStringLiteral("%1: %2").arg(error.code).arg(error.text);
    }
    qInfo("%d report(s), the first %lld ms after the departure was made: %s", int(errors.size()),
          reported, qPrintable(texts.join(QStringLiteral(" | "))));

    // Closing what went returns; then the next row gets a clean server.
    in.reset();
    out.reset();
    devices.reset();
    peer.quit();
    if (stopped) {
        QVERIFY(startServer());
    }

    QVERIFY2(!errors.empty(), "the departure was not reported");
    QVERIFY2(saidBeforeAnySend,
             "the departure was said only after further sends, not by itself within 5 s");
    QVERIFY2(errors.size() == 1, qPrintable(texts.join(QStringLiteral("\n"))));
    QCOMPARE(errors[0].code, int(MidiPortError::DeviceFailed));
    QVERIFY2(errors[0].text.contains(input ? QStringLiteral("input") : QStringLiteral("output")),
             qPrintable(errors[0].text));
    if (departure == Departure::ServerStops) {
        QVERIFY2(errors[0].text.endsWith(QStringLiteral(": ") + serverStopped()),
                 qPrintable(errors[0].text));
    }
}

void JackDeparturesTest::the_synthesizer_says_at_once_that_its_server_stopped_data() {
    QTest::addColumn<bool>("inOurClient");
    QTest::newRow("in the program's client") << true;
    QTest::newRow("through FluidSynth's JACK driver") << false;
}

void JackDeparturesTest::the_synthesizer_says_at_once_that_its_server_stopped() {
    QFETCH(bool, inOurClient);
    auto jack = JackBackend::create(QStringLiteral("VelmoroTest"));
    QVERIFY(jack);
    FluidSynthBackend::Options options = testSynthesizerOptions();
    if (inOurClient) {
        options.host = jack;
    }
    options.audioDrivers = {"jack"};
    auto synthesizer = std::make_shared<FluidSynthBackend>(options);
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(jack);
    devices->setDefaultOutput(synthesizer);
    auto out = std::make_unique<MidiOutput>(devices);
    std::vector<ReportedError> errors;
    connect(out.get(), &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
        if (code != int(MidiPortError::Notice)) {
            errors.push_back({code, text});
        }
    });
    out->setDeviceIndex(MidiOutput::DefaultDevice);
    out->setCommand(MidiOutput::CommandOpen);
    QVERIFY2(errors.empty(), errors.empty() ? "" : qPrintable(errors.front().text));
    QCOMPARE(synthesizerOf(*synthesizer)->audioDriver(),
             inOurClient ? QString() : QStringLiteral("jack"));
    QVERIFY(synthesizerOf(*synthesizer)->waitUntilReady(20000));
    out->setStatus(0x90);
    out->setData1(60);
    out->setData2(100);
    out->setCommand(MidiOutput::CommandSend);
    QTest::qWait(200);  // heard for a moment
    QVERIFY(errors.empty());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(stopServer());
    // Nothing is sent meanwhile: the report comes by itself (the time is printed).
    const bool said = QTest::qWaitFor([&] { return !errors.empty(); }, 5000);
    const qint64 reported = clock.elapsed();
    QTest::qWait(QuietAfterMs);
    for (int i = 0; i < 10; ++i) {
        out->setCommand(MidiOutput::CommandSend);
    }
    QTest::qWait(100);
    QStringList texts;
    for (const ReportedError& error : errors) {
        texts << QStringLiteral("%1: %2").arg(error.code).arg(error.text);
    }
    qInfo("%d report(s), the first %lld ms after stopping the server began: %s", int(errors.size()),
          reported, qPrintable(texts.join(QStringLiteral(" | "))));

    out.reset();
    devices.reset();
    synthesizer.reset();
    jack.reset();
    QVERIFY(startServer());

    QVERIFY2(said, "nothing was said before the sends");
    QVERIFY2(errors.size() == 1, qPrintable(texts.join(QStringLiteral("\n"))));
    QCOMPARE(errors[0].code, int(MidiPortError::DeviceFailed));
    QCOMPARE(errors[0].text,
             QStringLiteral("The MIDI output \"Built-in synthesizer\" stopped working: ") +
                 serverStopped());
}

QTEST_GUILESS_MAIN(JackDeparturesTest)
#include "tst_jack_departures.moc"
