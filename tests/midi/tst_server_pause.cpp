// A pause of the PipeWire server itself (SIGSTOP for 5 s, then SIGCONT), with nothing flowing,
// is no stall of the program's: it says nothing, not even a notice that it did not run. Run
// natively (VELMORO_PAUSE_BACKEND=pipewire) and through PipeWire's JACK under pw-jack
// (VELMORO_PAUSE_BACKEND=jack), with thru running in the device's own cycle.
#include "PipeWirePeer.h"
#include "PortTesting.h"
#include "backends/jack/JackBackend.h"
#include "backends/pipewire/PipeWireBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QFile>
#include <QTest>

#include <csignal>

namespace {

// The pid of the fixture stack's PipeWire daemon, from its pid file.
pid_t pipewirePid() {
    const QStringList stack =
        qEnvironmentVariable("VELMORO_PIPEWIRE_STACK").split(QLatin1Char(' '));
    const QString name = stack.size() > 1 ? stack[1] : QStringLiteral("pipewire");
    QFile file(stack[0] + QLatin1Char('/') + name + QStringLiteral("/pids/pipewire.pid"));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    return static_cast<pid_t>(file.readAll().trimmed().toInt());
}

}  // namespace

class ServerPauseTest : public QObject {
    Q_OBJECT

private slots:
    void a_pause_of_the_server_itself_says_nothing();
};

void ServerPauseTest::a_pause_of_the_server_itself_says_nothing() {
    const bool jack = qEnvironmentVariable("VELMORO_PAUSE_BACKEND") == QStringLiteral("jack");
    const pid_t server = pipewirePid();
    QVERIFY2(server > 0, "no pid file of the fixture's PipeWire");
    PipeWirePeer peer(QStringLiteral("velmoro-pause-peer"));
    QVERIFY(peer.start());
    auto devices = std::make_shared<MidiDeviceRegistry>();
    if (jack) {
        QVERIFY2(JackBackend::libraryIsPipeWire(), "run it under pw-jack");
        auto backend = JackBackend::create(QStringLiteral("Velmoro"));
        QVERIFY(backend);
        devices->addBackend(backend);
    } else {
        devices->addBackend(PipeWireBackend::createLookingForServer(QStringLiteral("Velmoro")));
    }
    MidiInput in(devices);
    MidiOutput out(devices);
    QStringList said;
    const auto record = [&](int code, const QString& text) {
        said << QStringLiteral("%1: %2").arg(code).arg(text);
    };
    connect(&in, &MidiInput::ErrorRaised, record);
    connect(&out, &MidiOutput::ErrorRaised, record);
    int received = 0;
    connect(&in, &MidiInput::MessagesWaiting, [&] {
        while (in.QueuedCount() > 0) {
            ++received;
            in.setCommand(MidiInput::CommandDrop);
        }
    });
    out.DeviceCount();
    out.setDeviceIndex(deviceIndex(devices->outputs(), peer.receivePort(), &MidiDevice::portName));
    QVERIFY(out.DeviceIndex() >= 0);
    out.setCommand(MidiOutput::CommandOpen);
    in.DeviceCount();
    in.setDeviceIndex(deviceIndex(devices->inputs(), peer.sendPort(), &MidiDevice::portName));
    QVERIFY(in.DeviceIndex() >= 0);
    in.setCommand(MidiInput::CommandOpen);
    in.setCommand(MidiInput::CommandStart);
    in.publishThruRules({true, 15, true});
    // Thru runs in the cycle: a message passes before the pause, then nothing flows.
    for (int i = 0; i < 50 && peer.received().isEmpty(); ++i) {
        QVERIFY(peer.send({"f8"}));
        QTest::qWait(100);
    }
    QVERIFY(!peer.received().isEmpty());
    QTest::qWait(500);
    QVERIFY2(said.isEmpty(), qPrintable(said.join(QStringLiteral(" | "))));

    QCOMPARE(::kill(server, SIGSTOP), 0);
    QTest::qWait(5000);
    QCOMPARE(::kill(server, SIGCONT), 0);
    QTest::qWait(3000);
    QVERIFY2(said.isEmpty(), qPrintable(said.join(QStringLiteral(" | "))));
    // And thru goes on.
    const qsizetype before = peer.received().size();
    QVERIFY(peer.send({"903c64"}));
    QVERIFY(peer.waitForReceived(before + 1, 5000));
}

QTEST_GUILESS_MAIN(ServerPauseTest)
#include "tst_server_pause.moc"
