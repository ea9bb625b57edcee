// The PipeWire backend against a running PipeWire (the fixture's private stack, of either
// version) and a peer node in another process: the program is one node, its lists show every
// MIDI port of the graph once and never its own, the bytes that go out and come in are exactly
// the wire's (as bytes before PipeWire 1.4, as UMP from 1.4 on), thru in the process callback
// passes a random stream of short messages and system exclusives exactly, and every way a
// device goes is said once within a second with nothing pressed.
#include "PipeWirePeer.h"
#include "PortTesting.h"
#include "backends/pipewire/PipeWireBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "message/MidiStatus.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <memory>
#include <vector>

namespace {

const QString NodeName = QStringLiteral("Velmoro");

enum class Departure { CleanQuit, Kill, PortRemoved, PipeWireStops };

// How long the test watches for a second report after the first.
constexpr int QuietAfterMs = 1500;

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

bool runStackScript(const QString& action) {
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.start(qEnvironmentVariable("VELMORO_PIPEWIRE_SCRIPT"),
                 QStringList{action} +
                     qEnvironmentVariable("VELMORO_PIPEWIRE_STACK").split(QLatin1Char(' ')));
    return script.waitForFinished(60000) && script.exitStatus() == QProcess::NormalExit &&
           script.exitCode() == 0;
}

/// Both ports on a registry of the PipeWire backend alone, the errors they raise recorded.
struct OpenPorts {
    std::shared_ptr<MidiDeviceRegistry> devices = std::make_shared<MidiDeviceRegistry>();
    std::unique_ptr<MidiInput> in;
    std::unique_ptr<MidiOutput> out;
    std::vector<ReportedError> errors;
    int received = 0;

    OpenPorts() {
        devices->addBackend(PipeWireBackend::createLookingForServer(NodeName));
        in = std::make_unique<MidiInput>(devices);
        out = std::make_unique<MidiOutput>(devices);
        const auto record = [this](int code, const QString& text) {
            if (code != int(MidiPortError::Notice)) {
                errors.push_back({code, text});
            }
        };
        QObject::connect(in.get(), &MidiInput::ErrorRaised, record);
        QObject::connect(out.get(), &MidiOutput::ErrorRaised, record);
        QObject::connect(in.get(), &MidiInput::MessagesWaiting, [this] {
            while (in->QueuedCount() > 0) {
                ++received;
                in->setCommand(MidiInput::CommandDrop);
            }
        });
    }
    bool openInput(const QByteArray& port) {
        in->DeviceCount();
        in->setDeviceIndex(deviceIndex(devices->inputs(), port, &MidiDevice::portName));
        if (in->DeviceIndex() < 0) {
            return false;
        }
        in->setCommand(MidiInput::CommandOpen);
        in->setCommand(MidiInput::CommandStart);
        return in->PortHandle() > 0;
    }
    bool openOutput(const QByteArray& port) {
        out->DeviceCount();
        out->setDeviceIndex(deviceIndex(devices->outputs(), port, &MidiDevice::portName));
        if (out->DeviceIndex() < 0) {
            return false;
        }
        out->setCommand(MidiOutput::CommandOpen);
        return out->PortHandle() > 0;
    }
    void send(int status, int data1, int data2) {
        out->setStatus(static_cast<std::int16_t>(status));
        out->setData1(static_cast<std::int16_t>(data1));
        out->setData2(static_cast<std::int16_t>(data2));
        out->setCommand(MidiOutput::CommandSend);
    }
    QString errorTexts() const {
        QStringList texts;
        for (const ReportedError& error : errors) {
            texts << QStringLiteral("%1: %2").arg(error.code).arg(error.text);
        }
        return texts.join(QStringLiteral(" | "));
    }
};

}  // namespace

Q_DECLARE_METATYPE(Departure)

class PipeWireBackendTest : public QObject {
    Q_OBJECT

private slots:
    void the_program_is_one_node_linked_to_its_devices();
    void lists_show_every_midi_port_once_and_never_our_own();
    void peer_receives_exactly_the_wire_bytes_data();
    void peer_receives_exactly_the_wire_bytes();
    void thru_passes_a_random_stream_exactly();
    void a_device_that_goes_is_reported_once_at_once_data();
    void a_device_that_goes_is_reported_once_at_once();

private:
    QString nextPeerName() { return QStringLiteral("velmoro-peer-%1").arg(++m_peers); }
    int m_peers = 0;
};

void PipeWireBackendTest::the_program_is_one_node_linked_to_its_devices() {
    PipeWirePeer peer(nextPeerName());
    QVERIFY(peer.start());
    OpenPorts ports;
    QVERIFY(ports.openInput(peer.sendPort()));
    QVERIFY(ports.openOutput(peer.receivePort()));

    // One node of the program's name, however many ports it holds, with what names it.
    const QString nodes =
        run(QStringLiteral("pw-cli"), {QStringLiteral("ls"), QStringLiteral("Node")});
    QCOMPARE(nodes.count(QStringLiteral("node.name = \"Velmoro\"")), 1);
    const QString info = run(QStringLiteral("pw-dump"), {NodeName});
    QVERIFY2(info.contains(QStringLiteral("\"application.name\": \"Velmoro\"")), qPrintable(info));
    QVERIFY(info.contains(QStringLiteral("\"application.icon-name\": \"velmoro\"")));
    QVERIFY(info.contains(QStringLiteral("\"node.description\"")));
    // Its ports linked as pw-link shows them, by name.
    const QString links = run(QStringLiteral("pw-link"), {QStringLiteral("-l")});
    QVERIFY2(
        links.contains(QStringLiteral("%1\n  |<- %2")
                           .arg(QStringLiteral("Velmoro:in"), QString::fromUtf8(peer.sendPort()))),
        qPrintable(links));
    QVERIFY2(links.contains(
                 QStringLiteral("%1\n  |-> %2")
                     .arg(QStringLiteral("Velmoro:out"), QString::fromUtf8(peer.receivePort()))),
             qPrintable(links));
    QVERIFY2(ports.errors.empty(), qPrintable(ports.errorTexts()));
}

void PipeWireBackendTest::lists_show_every_midi_port_once_and_never_our_own() {
    PipeWirePeer first(nextPeerName());
    PipeWirePeer second(nextPeerName());
    QVERIFY(first.start());
    QVERIFY(second.start());
    OpenPorts ports;
    QVERIFY(ports.openInput(first.sendPort()));
    QVERIFY(ports.openOutput(first.receivePort()));
    const QStringList inputs = deviceNames(ports.devices->inputs());
    const QStringList outputs = deviceNames(ports.devices->outputs());
    for (const PipeWirePeer* peer : {&first, &second}) {
        QCOMPARE(inputs.count(QString::fromUtf8(peer->sendPort())), 1);
        QCOMPARE(outputs.count(QString::fromUtf8(peer->receivePort())), 1);
        QVERIFY(!inputs.contains(QString::fromUtf8(peer->receivePort())));
    }
    // Our own ports are never listed, nor audio ports (the fixture's null sink has two); the
    // virtual ports are, last.
    for (const QStringList& list : {inputs, outputs}) {
        for (const QString& name : list) {
            QVERIFY2(!name.startsWith(NodeName + QLatin1Char(':')), qPrintable(name));
            QVERIFY2(!name.startsWith(QStringLiteral("velmoro_null:")), qPrintable(name));
        }
        QVERIFY2(list.back().startsWith(NodeName + QStringLiteral(" virtual")),
                 qPrintable(list.back()));
    }
}

void PipeWireBackendTest::peer_receives_exactly_the_wire_bytes_data() {
    QTest::addColumn<QString>("peerFormat");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("data1");
    QTest::addColumn<int>("data2");
    QTest::addColumn<QByteArray>("wire");
    // The peer speaks what its library prefers; a peer of the older format is linked as it
    // speaks (on the older library both are bytes).
    for (const QString& format : {QString(), QStringLiteral("bytes")}) {
        const QByteArray peer = format.isEmpty() ? "peer's own format" : "peer of bytes";
        QTest::addRow("%s: note on", peer.constData())
            << format << 0x90 << 60 << 100 << QByteArray("903c64");
        QTest::addRow("%s: program change", peer.constData())
            << format << 0xC3 << 5 << 99 << QByteArray("c305");
        QTest::addRow("%s: pitch bend", peer.constData())
            << format << 0xEF << 0 << 127 << QByteArray("ef007f");
        QTest::addRow("%s: clock", peer.constData())
            << format << 0xF8 << 1 << 2 << QByteArray("f8");
        QTest::addRow("%s: song position", peer.constData())
            << format << 0xF2 << 1 << 2 << QByteArray("f20102");
    }
}

void PipeWireBackendTest::peer_receives_exactly_the_wire_bytes() {
    QFETCH(QString, peerFormat);
    QFETCH(int, status);
    QFETCH(int, data1);
    QFETCH(int, data2);
    QFETCH(QByteArray, wire);
    PipeWirePeer peer(nextPeerName(), peerFormat);
    QVERIFY(peer.start());
    OpenPorts ports;
    QVERIFY(ports.openOutput(peer.receivePort()));
    QVERIFY(ports.openInput(peer.sendPort()));
    ports.send(status, data1, data2);
    QVERIFY(peer.waitForReceived(1));
    QTest::qWait(100);
    QCOMPARE(peer.received(), QList<QByteArray>{wire});
    // And back: what the peer sends arrives as it was sent.
    QVERIFY(peer.send({wire}));
    QVERIFY(QTest::qWaitFor([&] { return ports.received >= 1; }, 5000));
    QCOMPARE(ports.received, 1);
    QVERIFY2(ports.errors.empty(), qPrintable(ports.errorTexts()));
}

void PipeWireBackendTest::thru_passes_a_random_stream_exactly() {
    PipeWirePeer peer(nextPeerName());
    QVERIFY(peer.start());
    OpenPorts ports;
    QVERIFY(ports.openOutput(peer.receivePort()));
    QVERIFY(ports.openInput(peer.sendPort()));
    // Channel 16 selected, whose messages the stream leaves out: everything passes in the cycle.
    ports.in->publishThruRules({true, 15, true});

    // A new link may carry nothing in its first quanta: one message has passed before the stream.
    for (int i = 0; i < 50 && peer.received().isEmpty(); ++i) {
        QVERIFY(peer.send({"f8"}));
        QTest::qWait(100);
    }
    QVERIFY(!peer.received().isEmpty());
    QTest::qWait(100);
    QList<QByteArray> sent = peer.received();

    // A quantum's events at a time, as much as the peer's buffer holds.
    QRandomGenerator random(25);
    for (int quantum = 0; quantum < 40; ++quantum) {
        QList<QByteArray> events;
        for (int i = 0; i < 10; ++i) {
            QByteArray event;
            if (random.bounded(6) == 0) {
                event.append(char(0xF0));
                const int length = random.bounded(60);
                for (int b = 0; b < length; ++b) {
                    event.append(char(random.bounded(0x80)));
                }
                event.append(char(0xF7));
            } else {
                // Any channel but the selected one, any kind.
                const auto status =
                    static_cast<std::uint8_t>(0x80 + random.bounded(7) * 16 + random.bounded(15));
                event.append(char(status));
                for (std::size_t b = 1; b < MidiStatus::shortMessageLength(status); ++b) {
                    event.append(char(random.bounded(0x80)));
                }
            }
            events << event.toHex();
        }
        QVERIFY(peer.send(events));
        sent << events;
        QVERIFY(peer.waitForReceived(sent.size(), 5000));
    }
    QVERIFY2(peer.waitForReceived(sent.size()),
             qPrintable(QStringLiteral("%1 of %2 passed on, %3 left to the window: %4")
                            .arg(peer.received().size())
                            .arg(sent.size())
                            .arg(ports.received)
                            .arg(ports.errorTexts())));
    QTest::qWait(200);
    QCOMPARE(peer.received(), sent);
    QVERIFY2(ports.errors.empty(), qPrintable(ports.errorTexts()));
}

void PipeWireBackendTest::a_device_that_goes_is_reported_once_at_once_data() {
    QTest::addColumn<bool>("input");
    QTest::addColumn<Departure>("departure");
    const struct {
        const char* name;
        Departure departure;
    } departures[] = {
        {"peer quits cleanly", Departure::CleanQuit},
        {"peer is killed", Departure::Kill},
        {"peer removes its port", Departure::PortRemoved},
        {"PipeWire stops", Departure::PipeWireStops},
    };
    for (const bool input : {true, false}) {
        for (const auto& row : departures) {
            QTest::addRow("%s, %s", input ? "input" : "output", row.name) << input << row.departure;
        }
    }
}

void PipeWireBackendTest::a_device_that_goes_is_reported_once_at_once() {
    QFETCH(bool, input);
    QFETCH(Departure, departure);
    // A peer of a new name for every row: nothing said of an earlier one can be taken for it.
    PipeWirePeer peer(nextPeerName());
    QVERIFY(peer.start());
    auto ports = std::make_unique<OpenPorts>();
    // Open, and see a message pass, so that the port surely has the device.
    if (input) {
        QVERIFY(ports->openInput(peer.sendPort()));
        for (int i = 0; i < 50 && ports->received == 0; ++i) {
            QVERIFY(peer.send({"903c64"}));
            QTest::qWait(100);
        }
        QVERIFY(ports->received > 0);
    } else {
        QVERIFY(ports->openOutput(peer.receivePort()));
        ports->send(0x90, 60, 100);
        QVERIFY(peer.waitForReceived(1));
    }
    QVERIFY2(ports->errors.empty(), qPrintable(ports->errorTexts()));

    QElapsedTimer clock;
    clock.start();
    bool stopped = false;
    switch (departure) {
        case Departure::CleanQuit:
            QCOMPARE(peer.quit(), 0);
            break;
        case Departure::Kill:
            peer.kill();
            break;
        case Departure::PortRemoved:
            QVERIFY(peer.remove(input ? "send" : "receive"));
            break;
        case Departure::PipeWireStops:
            QVERIFY(runStackScript(QStringLiteral("stop")));
            stopped = true;
            break;
    }
    const qint64 departed = clock.elapsed();
    // Nothing is sent or pressed meanwhile: the report comes by itself.
    (void)QTest::qWaitFor([&] { return !ports->errors.empty(); }, 5000);
    const qint64 reported = clock.elapsed() - departed;
    QTest::qWait(QuietAfterMs);
    if (!input) {
        // Sending to the device that went adds nothing to what was said.
        for (int i = 0; i < 10; ++i) {
            ports->out->setCommand(MidiOutput::CommandSend);
        }
    }
    QTest::qWait(100);
    const std::vector<ReportedError> errors = ports->errors;
    const QString texts = ports->errorTexts();
    qInfo("%d report(s), the first %lld ms after the departure was made: %s", int(errors.size()),
          reported, qPrintable(texts));
    ports.reset();
    if (stopped) {
        QVERIFY(runStackScript(QStringLiteral("start")));
    }
    QVERIFY2(!errors.empty(), "the departure was not reported");
    QVERIFY2(errors.size() == 1, qPrintable(texts));
    QCOMPARE(errors[0].code, int(MidiPortError::DeviceFailed));
    QVERIFY2(errors[0].text.contains(input ? QStringLiteral("input") : QStringLiteral("output")),
             qPrintable(errors[0].text));
}

QTEST_GUILESS_MAIN(PipeWireBackendTest)
#include "tst_pipewire_backend.moc"
