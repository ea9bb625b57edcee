// JACK devices that go away while open: a peer program quitting mid-stream, or before anything
// is sent to it. Each is reported once; the input then opens another device.
#include "ExactJackPeer.h"
#include "PortTesting.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "loopback/LoopbackBackend.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <vector>

class JackDeviceGoneTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void input_whose_peer_quits_mid_stream_reports_once_and_another_opens();
    void output_whose_peer_quits_reports_once_before_any_send();

private:
    std::shared_ptr<MidiDeviceRegistry> m_devices;
};

void JackDeviceGoneTest::initTestCase() {
    // Made on a thread of its own, as the program makes it: the client is opened there, and
    // what tells the window thread of ports that go is made on this one when it first watches.
    bool made = false;
    m_devices = MidiDeviceRegistry::madeAside([&made](MidiDeviceRegistry& registry) {
        if (auto jack = JackBackend::create(QStringLiteral("VelmoroTest"))) {
            registry.addBackend(std::move(jack));
            made = true;
        }
    });
    m_devices->inputs();  // waits until it is made
    if (!made) {
        QFAIL(qPrintable(QStringLiteral("no JACK server \"%1\" to test against")
                             .arg(qEnvironmentVariable("JACK_DEFAULT_SERVER"))));
    }
}

void JackDeviceGoneTest::input_whose_peer_quits_mid_stream_reports_once_and_another_opens() {
    // Programs of their own, as a synth or sequencer would be.
    ExactJackPeer first(QStringLiteral("quitter"));
    ExactJackPeer second(QStringLiteral("stayer"));
    QVERIFY2(first.start() && second.start(), qPrintable(first.lastError() + second.lastError()));

    MidiInput input(m_devices);
    std::vector<ReportedError> errors;
    std::vector<std::array<int, 3>> received;
    connect(&input, &MidiInput::ErrorRaised, [&](int code, const QString& text) {
        if (code != int(MidiPortError::Notice)) {  // cycles the killed peer held up: not shown
            errors.push_back({code, text});
        }
    });
    connect(&input, &MidiInput::MessagesWaiting, [&] {
        while (input.QueuedCount() > 0) {
            received.push_back({input.Status(), input.Data1(), input.Data2()});
            input.setCommand(MidiInput::CommandDrop);
        }
    });
    input.DeviceCount();
    input.setDeviceIndex(deviceIndex(m_devices->inputs(), first.outputPort()));
    QVERIFY(input.DeviceIndex() >= 0);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    QVERIFY(errors.empty());

    // Numbered note-ons, 16 a cycle, for longer than the test waits.
    QVERIFY2(first.startFlood(16, 1000), qPrintable(first.lastError()));
    QVERIFY(QTest::qWaitFor([&] { return received.size() >= 300; }, 10000));
    first.kill();  // mid-stream, without closing anything
    QVERIFY(QTest::qWaitFor([&] { return !errors.empty(); }, 10000));
    QTest::qWait(1000);  // anything more would come now
    QCOMPARE(errors.size(), std::size_t{1});
    QCOMPARE(errors[0].code, int(MidiPortError::DeviceFailed));
    QVERIFY2(errors[0].text.contains(first.outputPort()), qPrintable(errors[0].text));
    // What came before arrived unchanged and in order. The JACK server itself, when a client
    // does not finish a cycle in time (an xrun, which a loaded test machine does get, and which
    // the killed peer causes), drops that cycle's events or delivers the previous cycle's again.
    // So gaps are the server's, and so is a number seen again within the last few dozen; a
    // number below the highest so far that never came is out of order, and that would be ours.
    std::set<int> seen;
    int highest = -1;
    for (const auto& message : received) {
        QCOMPARE(message[0], 0x90);
        const int number = message[1] * 128 + message[2];
        const bool repeatedCycle = seen.count(number) > 0 && highest - number < 64;
        QVERIFY2(number > highest || repeatedCycle,
                 qPrintable(QStringLiteral("%1 after %2").arg(number).arg(highest)));
        highest = std::max(highest, number);
        seen.insert(number);
    }

    // The setup dialog's way of switching: close, choose another, open, start.
    input.setCommand(MidiInput::CommandStop);
    input.setCommand(MidiInput::CommandClose);
    input.DeviceCount();
    input.setDeviceIndex(deviceIndex(m_devices->inputs(), second.outputPort()));
    QVERIFY(input.DeviceIndex() >= 0);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    received.clear();
    QVERIFY2(second.sendCycle({{0, QByteArray::fromHex("b00763")}}),
             qPrintable(second.lastError()));
    QVERIFY(QTest::qWaitFor([&] { return !received.empty(); }, 10000));
    QCOMPARE(received, (std::vector<std::array<int, 3>>{{176, 7, 99}}));
    QCOMPARE(errors.size(), std::size_t{1});
}

void JackDeviceGoneTest::output_whose_peer_quits_reports_once_before_any_send() {
    ExactJackPeer peer(QStringLiteral("listener"));
    QVERIFY2(peer.start(), qPrintable(peer.lastError()));
    MidiOutput output(m_devices);
    std::vector<ReportedError> errors;
    connect(&output, &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
        errors.push_back({code, text});
    });
    output.DeviceCount();
    output.setDeviceIndex(deviceIndex(m_devices->outputs(), peer.inputPort()));
    QVERIFY(output.DeviceIndex() >= 0);
    output.setCommand(MidiOutput::CommandOpen);
    output.setStatus(0x90);
    output.setData1(60);
    output.setData2(100);
    output.setCommand(MidiOutput::CommandSend);
    QVERIFY2(peer.waitForReceived(1), qPrintable(peer.lastError()));
    QCOMPARE(peer.received()[0].bytes, QByteArray::fromHex("903c64"));

    peer.kill();
    QVERIFY(QTest::qWaitFor([&] { return !errors.empty(); }, 5000));  // nothing sent meanwhile
    // Sends to a port that is gone add no report.
    QVERIFY(QTest::qWaitFor([&] { return deviceIndex(m_devices->outputs(), peer.inputPort()) < 0; },
                            5000));
    for (int i = 0; i < 50; ++i) {
        output.setCommand(MidiOutput::CommandSend);
    }
    QTest::qWait(500);  // a second report would come now
    QCOMPARE(errors.size(), std::size_t{1});
    QCOMPARE(errors[0].code, int(MidiPortError::DeviceFailed));
    QVERIFY2(errors[0].text.contains(peer.inputPort()), qPrintable(errors[0].text));
}

QTEST_GUILESS_MAIN(JackDeviceGoneTest)
#include "tst_jack_device_gone.moc"
