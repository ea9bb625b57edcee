// The JACK server stopping under open ports during a flood: one report each, no hang in sending
// or closing, the event loop runs throughout, the ports open other devices afterwards, and ports
// on the server once it runs again. Runs its own JACK server, so it can stop and start it.
#include "ExactJackPeer.h"
#include "PortTesting.h"
#include "PrivateJackServer.h"
#include "backends/jack/JackBackend.h"
#include "backends/rtmidi/RtMidiBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "devices/SystemDevices.h"
#include "loopback/LoopbackBackend.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

class JackServerStopsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void open_ports_report_once_and_others_open_after_the_server_stops();
    void a_server_started_later_is_listed_at_the_next_listing();

private:
    void startServer();
    void startPeer();

    std::unique_ptr<PrivateJackServer> m_jackd;
    std::unique_ptr<ExactJackPeer> m_peer;
};

void JackServerStopsTest::initTestCase() {
    m_jackd = std::make_unique<PrivateJackServer>();
    startServer();
    startPeer();
}

void JackServerStopsTest::startServer() {
    QVERIFY2(m_jackd->start(), qPrintable(m_jackd->lastError()));
}

void JackServerStopsTest::startPeer() {
    m_peer = std::make_unique<ExactJackPeer>(QStringLiteral("synth"));
    QVERIFY2(m_peer->start(), qPrintable(m_peer->lastError()));
}

void JackServerStopsTest::cleanupTestCase() {
    m_peer.reset();
    m_jackd.reset();
}

void JackServerStopsTest::open_ports_report_once_and_others_open_after_the_server_stops() {
    auto devices = std::make_shared<MidiDeviceRegistry>();
    auto jack = JackBackend::create(QStringLiteral("VelmoroTest"));
    QVERIFY(jack);
    devices->addBackend(std::move(jack));
    auto loopback = std::make_shared<LoopbackBackend>();
    auto spareIn = loopback->addInput(QStringLiteral("spare in"));
    auto spareOut = loopback->addOutput(QStringLiteral("spare out"));
    devices->addBackend(loopback);

    MidiInput input(devices);
    MidiOutput output(devices);
    std::vector<ReportedError> inputErrors;
    std::vector<ReportedError> outputErrors;
    std::vector<int> received;
    connect(&input, &MidiInput::ErrorRaised, [&](int code, const QString& text) {
        if (code != int(MidiPortError::Notice)) {  // a cycle missed as the server went: not shown
            inputErrors.push_back({code, text});
        }
    });
    int overflowReports = 0;
    connect(&output, &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
        if (code == int(MidiPortError::OutputOverflow)) {
            ++overflowReports;  // the flood may overfill a cycle; counted, not a failure
            return;
        }
        outputErrors.push_back({code, text});
    });
    connect(&input, &MidiInput::MessagesWaiting, [&] {
        while (input.QueuedCount() > 0) {
            received.push_back(input.Data1());
            input.setCommand(MidiInput::CommandDrop);
        }
    });
    // The devices chosen from fresh lists by name, then opened as the setup dialog's "Ok" opens
    // them: the input opened and started, then the output. Nothing is opened, and the answer is
    // false, when a name is not listed.
    auto openByName = [&](const QString& inputName, const QString& outputName) {
        input.DeviceCount();
        input.setDeviceIndex(deviceIndex(devices->inputs(), inputName));
        output.DeviceCount();
        output.setDeviceIndex(deviceIndex(devices->outputs(), outputName));
        if (input.DeviceIndex() < 0 || output.DeviceIndex() < 0) {
            return false;
        }
        input.setCommand(MidiInput::CommandOpen);
        input.setCommand(MidiInput::CommandStart);
        output.setCommand(MidiOutput::CommandOpen);
        return true;
    };
    QVERIFY(openByName(m_peer->outputPort(), m_peer->inputPort()));
    QVERIFY2(m_peer->sendCycle({{0, QByteArray::fromHex("903c64")}}),
             qPrintable(m_peer->lastError()));
    QVERIFY(QTest::qWaitFor([&] { return !received.empty(); }, 10000));
    QCOMPARE(received, std::vector<int>{60});

    // A flood both ways: the peer sends, and the window thread sends as fast as it can from a
    // timer, which also shows that the event loop keeps running.
    // Counted only: what the window thread floods the peer with need not be printed.
    QVERIFY2(m_peer->recordCount() && m_peer->startFlood(16, 100000),
             qPrintable(m_peer->lastError()));
    QVERIFY(QTest::qWaitFor([&] { return received.size() > 1000; }, 10000));
    output.setStatus(0x91);
    output.setData1(60);
    output.setData2(1);
    int ticks = 0;
    QTimer flood;
    connect(&flood, &QTimer::timeout, [&] {
        ++ticks;
        for (int i = 0; i < 2000; ++i) {
            output.setCommand(MidiOutput::CommandSend);  // never waits, whatever the server does
        }
    });
    flood.start(1);
    m_jackd->stop();
    QVERIFY(!m_jackd->running());
    QVERIFY(QTest::qWaitFor([&] { return !inputErrors.empty(); }, 10000));
    const int ticksAtTheReport = ticks;
    QTest::qWait(500);  // the time the event loop must keep running in
    flood.stop();
    QVERIFY2(ticks > ticksAtTheReport + 10, "the event loop stood still after the server stopped");
    QStringList texts;
    for (const ReportedError& error : inputErrors) {
        texts << QStringLiteral("%1: %2").arg(error.code).arg(error.text);
    }
    QVERIFY2(inputErrors.size() == 1, qPrintable(texts.join(QStringLiteral("\n"))));
    QCOMPARE(inputErrors[0].code, int(MidiPortError::DeviceFailed));
    QVERIFY2(inputErrors[0].text.contains(QStringLiteral("JACK server stopped")),
             qPrintable(inputErrors[0].text));
    QCOMPARE(outputErrors.size(), std::size_t{1});
    QCOMPARE(outputErrors[0].code, int(MidiPortError::DeviceFailed));

    // "Ok" in the setup dialog reopens both ports on the devices chosen before: each close
    // returns and each open fails with one clear error.
    input.setCommand(MidiInput::CommandClose);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    output.setCommand(MidiOutput::CommandClose);
    output.setCommand(MidiOutput::CommandOpen);
    QCOMPARE(inputErrors.size(), std::size_t{3});  // the open, then the start without a port
    QCOMPARE(inputErrors[1].code, int(MidiPortError::OpenFailed));
    QCOMPARE(outputErrors.size(), std::size_t{2});
    QCOMPARE(outputErrors[1].code, int(MidiPortError::OpenFailed));

    // Closing what the dead server held returns, and other devices open as usual.
    input.setCommand(MidiInput::CommandStop);
    input.setCommand(MidiInput::CommandClose);
    output.setCommand(MidiOutput::CommandClose);
    QVERIFY(openByName(QStringLiteral("spare in"), QStringLiteral("spare out")));
    QVERIFY(input.PortHandle() > 0 && output.PortHandle() > 0);
    received.clear();
    spareIn->inject({0x90, 61, 100});
    QVERIFY(QTest::qWaitFor([&] { return !received.empty(); }, 10000));
    QCOMPARE(received, std::vector<int>{61});
    output.setCommand(MidiOutput::CommandSend);
    QCOMPARE(spareOut->wireMessages(), (std::vector<std::vector<int>>{{0x91, 60, 1}}));
    QCOMPARE(inputErrors.size(), std::size_t{3});
    QCOMPARE(outputErrors.size(), std::size_t{2});

    // The server runs again: the setup dialog's "Ok" opens ports on it, on our one client.
    m_peer->kill();
    startServer();
    startPeer();
    input.setCommand(MidiInput::CommandStop);
    input.setCommand(MidiInput::CommandClose);
    output.setCommand(MidiOutput::CommandClose);
    QVERIFY(openByName(m_peer->outputPort(), m_peer->inputPort()));
    QVERIFY(input.PortHandle() > 0 && output.PortHandle() > 0);
    received.clear();
    QVERIFY2(m_peer->sendCycle({{0, QByteArray::fromHex("903e64")}}),
             qPrintable(m_peer->lastError()));
    QVERIFY(QTest::qWaitFor([&] { return !received.empty(); }, 10000));
    QCOMPARE(received, std::vector<int>{62});
    qInfo("output overflow reports during the flood: %d", overflowReports);
    QVERIFY(overflowReports <= 1);
    output.setStatus(0x90);
    output.setData1(63);
    output.setData2(100);
    output.setCommand(MidiOutput::CommandSend);
    QVERIFY2(m_peer->waitForReceived(1, 10000), qPrintable(m_peer->lastError()));
    QCOMPARE(m_peer->received()[0].bytes, QByteArray::fromHex("903f64"));
    QCOMPARE(inputErrors.size(), std::size_t{3});
    QCOMPARE(outputErrors.size(), std::size_t{2});
}

// The program's devices made while no server runs, as at a start without JACK: the server and a
// peer started afterwards are found by the next listing, as the setup dialog's loading lists.
void JackServerStopsTest::a_server_started_later_is_listed_at_the_next_listing() {
    m_peer.reset();
    m_jackd->stop();
    QVERIFY(!m_jackd->running());
    auto devices = createSystemDevices(QStringLiteral("VelmoroLater"));
    const ExactJackPeer later(QStringLiteral("later"));
    QCOMPARE(deviceIndex(devices->outputs(), later.inputPort(), &MidiDevice::portName), -1);
    QCOMPARE(devices->serverStarts(), std::uint64_t{0});

    startServer();
    m_peer = std::make_unique<ExactJackPeer>(QStringLiteral("later"));
    QVERIFY2(m_peer->start(), qPrintable(m_peer->lastError()));
    const auto outputs = devices->outputs();
    const std::int16_t index = deviceIndex(outputs, m_peer->inputPort(), &MidiDevice::portName);
    QVERIFY(index >= 0);
    // The API goes in front only when another one lists devices too.
    const QString prefix =
        RtMidiBackend::availableApis().empty() ? QString() : QStringLiteral("JACK: ");
    QCOMPARE(outputs[std::size_t(index)].device.name, prefix + m_peer->inputPort());
    // A failure from before the server came is no guide to what fails now.
    QCOMPARE(devices->serverStarts(), std::uint64_t{1});

    MidiOutput output(devices);
    std::vector<ReportedError> errors;
    connect(&output, &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
        errors.push_back({code, text});
    });
    output.DeviceCount();
    output.setDeviceIndex(index);
    output.setCommand(MidiOutput::CommandOpen);
    output.setStatus(0x90);
    output.setData1(64);
    output.setData2(100);
    output.setCommand(MidiOutput::CommandSend);
    QVERIFY2(m_peer->waitForReceived(1, 10000), qPrintable(m_peer->lastError()));
    QCOMPARE(m_peer->received()[0].bytes, QByteArray::fromHex("904064"));
    QVERIFY(errors.empty());
    QCOMPARE(devices->serverStarts(), std::uint64_t{1});
}

QTEST_GUILESS_MAIN(JackServerStopsTest)
#include "tst_jack_server_stops.moc"
