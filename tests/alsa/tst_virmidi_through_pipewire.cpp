// A VirMIDI card of the ALSA test guest, played through PipeWire's bridge of the sequencer, as a
// MIDI keyboard or synthesizer is played on a PipeWire desktop: the program lists the card once,
// through PipeWire (the sequencer's own entry for it is left out), and what it sends there is
// read back from the card's raw device, what is written to the raw device arrives at its input.
// Run by with_pipewire.sh, which starts the stack and waits for the bridge; run under pw-jack,
// with VELMORO_BRIDGE_API=JACK, the program reaches the graph and so the bridge through JACK.
#include "AlsaPeer.h"
#include "PortTesting.h"
#include "devices/SystemDevices.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

const QString ClientName = QStringLiteral("Velmoro");
using Fields = std::array<int, 3>;

// The card number of VirMIDI's first raw device, from the kernel's list of cards; -1 for none.
int virmidiCard() {
    QFile cards(QStringLiteral("/proc/asound/cards"));
    if (!cards.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QRegularExpression line(QStringLiteral("^\\s*(\\d+) \\[.*\\]: VirMIDI"));
    for (const QString& text : QString::fromUtf8(cards.readAll()).split(u'\n')) {
        if (const auto match = line.match(text); match.hasMatch()) {
            return match.captured(1).toInt();
        }
    }
    return -1;
}

// The entries of a list that stand for the sequencer port named "client:port", whichever API
// lists it: the sequencer by that name, PipeWire's bridge as "Midi-Bridge:CARD:(capture_0) port".
QStringList entriesFor(const QStringList& names, const QString& sequencerPort) {
    const QString port = sequencerPort.section(u':', 1);
    QStringList found;
    for (const QString& name : names) {
        if (name.endsWith(u':' + port) || name.endsWith(u' ' + port)) {
            found << name;
        }
    }
    return found;
}

// The texts of the boxes a port raised, for a failure's message.
QString texts(const std::vector<ReportedError>& errors) {
    QStringList all;
    for (const ReportedError& error : errors) {
        all << error.text;
    }
    return all.isEmpty() ? QStringLiteral("none") : all.join(QStringLiteral(" | "));
}

QString joined(const std::vector<MidiDeviceRegistry::Entry>& list) {
    return deviceNames(list).join(QStringLiteral(" | "));
}

// The names of the graph's MIDI ports as pw-link shows them: its inputs, else its outputs.
QStringList graphPorts(bool inputs) {
    QProcess link;
    link.start(QStringLiteral("pw-link"), {inputs ? QStringLiteral("-i") : QStringLiteral("-o")});
    if (!link.waitForFinished(5000)) {
        return {};
    }
    return QString::fromUtf8(link.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// Opens (and starts) the port on the device listed by that name.
template <typename Port>
bool open(Port& port, const QString& name) {
    const int count = port.DeviceCount();
    for (int i = 0; i < count; ++i) {
        port.setDeviceIndex(static_cast<std::int16_t>(i));
        if (port.DeviceName() != name) {
            continue;
        }
        port.setCommand(Port::CommandOpen);
        if constexpr (std::is_same_v<Port, MidiInput>) {
            port.setCommand(MidiInput::CommandStart);
        }
        return port.PortHandle() > 0;
    }
    return false;
}

// The raw device of the card's first port, opened to read and write without waiting.
class RawDevice {
public:
    explicit RawDevice(int card)
        : m_path(QStringLiteral("/dev/snd/midiC%1D0").arg(card).toUtf8()),
          m_fd(::open(m_path.constData(), O_RDWR | O_NONBLOCK)) {
        if (m_fd >= 0) {
            // The kernel keeps what comes for the device only once it has been read from.
            char nothing[1];
            [[maybe_unused]] const ssize_t none = ::read(m_fd, nothing, sizeof nothing);
        }
    }
    ~RawDevice() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    const QByteArray& path() const { return m_path; }
    bool write(const QByteArray& bytes) const {
        return ::write(m_fd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
    }
    // What has come so far, added to what came before.
    const QByteArray& read() {
        char buffer[256];
        for (ssize_t n = ::read(m_fd, buffer, sizeof buffer); n > 0;
             n = ::read(m_fd, buffer, sizeof buffer)) {
            m_received.append(buffer, n);
        }
        return m_received;
    }

private:
    QByteArray m_path;
    int m_fd;
    QByteArray m_received;
};

}  // namespace

class VirmidiThroughPipeWireTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void the_card_is_listed_once_through_the_bridge();
    void the_programs_sequencer_ports_are_not_listed_as_the_bridge_shows_them();
    void a_note_sent_to_the_card_is_read_from_its_raw_device();
    void bytes_written_to_the_raw_device_arrive_at_the_input();

private:
    // The entry under which the list shows the card's first port: the one through PipeWire's
    // bridge, once the bridge's ports are in the program's view of the graph.
    QString bridgedEntry(bool inputs) const;

    std::shared_ptr<MidiDeviceRegistry> m_devices;
    int m_card = -1;
    QString m_sequencerPort;  // the card's first port as the sequencer names it
    QString m_bridgePrefix;   // how the list's names of the bridge's ports begin
};

void VirmidiThroughPipeWireTest::initTestCase() {
    m_card = virmidiCard();
    QVERIFY2(m_card >= 0, "no VirMIDI card: snd-virmidi is not loaded");
    m_sequencerPort = QStringLiteral("Virtual Raw MIDI %1-0:VirMIDI %1-0").arg(m_card);
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
             "no PipeWire stack: run this through with_pipewire.sh");
    const QString api = qEnvironmentVariable("VELMORO_BRIDGE_API", QStringLiteral("PipeWire"));
    m_bridgePrefix = api + QStringLiteral(": Midi-Bridge:");
    m_devices = createSystemDevices(ClientName);
    // The first listing opens the clients; the graph's ports come in on PipeWire's thread.
    m_devices->inputs();
    QTRY_VERIFY2_WITH_TIMEOUT(
        !bridgedEntry(true).isEmpty() && !bridgedEntry(false).isEmpty(),
        qPrintable(QStringLiteral("the card's port through the bridge is "
                                  "not listed: inputs %1, outputs %2")
                       .arg(joined(m_devices->inputs()), joined(m_devices->outputs()))),
        20000);
}

QString VirmidiThroughPipeWireTest::bridgedEntry(bool inputs) const {
    const QStringList names = deviceNames(inputs ? m_devices->inputs() : m_devices->outputs());
    for (const QString& name : entriesFor(names, m_sequencerPort)) {
        if (name.contains(QStringLiteral("Midi-Bridge:"))) {
            return name;
        }
    }
    return {};
}

void VirmidiThroughPipeWireTest::the_card_is_listed_once_through_the_bridge() {
    for (const bool inputs : {true, false}) {
        const auto list = inputs ? m_devices->inputs() : m_devices->outputs();
        const QStringList names = deviceNames(list);
        const QString lists = (inputs ? QStringLiteral("inputs: ") : QStringLiteral("outputs: ")) +
                              names.join(QStringLiteral(" | "));
        // Every port of the card and Midi Through: once each, and that through the bridge, where
        // the sequencer and the bridge's API both list devices and so carry their API in front.
        QStringList ports;
        for (int device = 0; device < 4; ++device) {
            ports << QStringLiteral("Virtual Raw MIDI %1-%2:VirMIDI %1-%2").arg(m_card).arg(device);
        }
        ports << QStringLiteral("Midi Through:Midi Through Port-0");
        for (const QString& port : ports) {
            const QStringList found = entriesFor(names, port);
            QVERIFY2(found.size() == 1, qPrintable(port + QStringLiteral(" in ") + lists));
            QVERIFY2(found[0].startsWith(m_bridgePrefix), qPrintable(found[0]));
        }
        // The program's own ports are no devices, neither as its node has them nor as the
        // bridge shows its sequencer client.
        for (const auto& entry : list) {
            QVERIFY2(entry.device.isVirtual ||
                         !entry.device.name.contains(ClientName + QStringLiteral(":")),
                     qPrintable(lists));
        }
    }
}

// The program's virtual ports on the sequencer are ports of the graph too, through the bridge:
// listed there, the program would be offered its own ports (and thru could loop into itself).
void VirmidiThroughPipeWireTest::
    the_programs_sequencer_ports_are_not_listed_as_the_bridge_shows_them() {
    MidiInput input(m_devices);
    MidiOutput output(m_devices);
    const QString virtualInput =
        QStringLiteral("ALSA: %1 virtual input (other programs connect here)").arg(ClientName);
    const QString virtualOutput =
        QStringLiteral("ALSA: %1 virtual output (other programs connect here)").arg(ClientName);
    QVERIFY2(open(input, virtualInput), qPrintable(joined(m_devices->inputs())));
    QVERIFY2(open(output, virtualOutput), qPrintable(joined(m_devices->outputs())));
    const QString bridged = QStringLiteral("Midi-Bridge:") + ClientName + QStringLiteral(":");
    const auto showsOurs = [&bridged](bool inputs) {
        return graphPorts(inputs).filter(bridged).size() == 1;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(
        showsOurs(true) && showsOurs(false),
        qPrintable(QStringLiteral("the bridge does not show our ports: %1 || %2")
                       .arg(graphPorts(true).join(QStringLiteral(" | ")),
                            graphPorts(false).join(QStringLiteral(" | ")))),
        20000);
    // The bridge shows a client that came after ours after ours: once the program lists that
    // one's ports, it has seen ours.
    AlsaPeer later(QStringLiteral("velmoro-later-peer"));
    QVERIFY(later.ok());
    const QString laterPorts = QStringLiteral("Midi-Bridge:") + later.name();
    QTRY_VERIFY2_WITH_TIMEOUT(deviceNames(m_devices->inputs()).filter(laterPorts).size() == 1 &&
                                  deviceNames(m_devices->outputs()).filter(laterPorts).size() == 1,
                              qPrintable(joined(m_devices->inputs()) + QStringLiteral(" || ") +
                                         joined(m_devices->outputs())),
                              20000);
    for (const bool inputs : {true, false}) {
        const QStringList names = deviceNames(inputs ? m_devices->inputs() : m_devices->outputs());
        QVERIFY2(names.filter(bridged).isEmpty(), qPrintable(names.join(QStringLiteral(" | "))));
    }
}

void VirmidiThroughPipeWireTest::a_note_sent_to_the_card_is_read_from_its_raw_device() {
    RawDevice raw(m_card);
    QVERIFY2(raw.isOpen(), raw.path().constData());
    MidiOutput output(m_devices);
    std::vector<ReportedError> errors;
    QObject::connect(&output, &MidiOutput::ErrorRaised, [&errors](int code, const QString& text) {
        errors.push_back({code, text});
    });
    const QString entry = bridgedEntry(false);
    QVERIFY2(open(output, entry), qPrintable(entry));
    const std::vector<Fields> sent = {{0x91, 64, 1}, {0xB1, 7, 80}, {0x81, 64, 64}};
    for (const Fields& message : sent) {
        output.setStatus(static_cast<std::int16_t>(message[0]));
        output.setData1(static_cast<std::int16_t>(message[1]));
        output.setData2(static_cast<std::int16_t>(message[2]));
        output.setCommand(MidiOutput::CommandSend);
    }
    const QByteArray expected = QByteArray::fromHex("914001b10750814040");
    QTRY_VERIFY2_WITH_TIMEOUT(raw.read().size() >= expected.size(),
                              qPrintable(QStringLiteral("\"%1\" read from %2; boxes: %3")
                                             .arg(QString::fromLatin1(raw.read().toHex(' ')),
                                                  QString::fromUtf8(raw.path()), texts(errors))),
                              10000);
    QCOMPARE(raw.read().toHex(' '), expected.toHex(' '));
    for (const ReportedError& error : errors) {
        QFAIL(qPrintable(error.text));
    }
}

void VirmidiThroughPipeWireTest::bytes_written_to_the_raw_device_arrive_at_the_input() {
    RawDevice raw(m_card);
    QVERIFY2(raw.isOpen(), raw.path().constData());
    MidiInput input(m_devices);
    std::vector<Fields> received;
    std::vector<ReportedError> errors;
    QObject::connect(&input, &MidiInput::MessagesWaiting, [&input, &received] {
        while (input.QueuedCount() > 0) {
            received.push_back({input.Status(), input.Data1(), input.Data2()});
            input.setCommand(MidiInput::CommandDrop);
        }
    });
    QObject::connect(&input, &MidiInput::ErrorRaised, [&errors](int code, const QString& text) {
        errors.push_back({code, text});
    });
    const QString entry = bridgedEntry(true);
    QVERIFY2(open(input, entry), qPrintable(entry));
    // A note with running status for its release, a controller, as a keyboard's cable carries
    // them; the sequencer reads the release (a note on of velocity 0) as a note off.
    QVERIFY(raw.write(QByteArray::fromHex("903c643c00b00750")));
    QTRY_VERIFY2_WITH_TIMEOUT(received.size() >= 3,
                              qPrintable(QStringLiteral("%1 messages came in; boxes: %2")
                                             .arg(received.size())
                                             .arg(texts(errors))),
                              10000);
    QCOMPARE(received.size(), std::size_t{3});
    QCOMPARE(received[0], (Fields{0x90, 60, 100}));
    // A note off (of whatever velocity) or a note on of velocity 0: the same release, however
    // the bridge words it.
    const Fields release = received[1];
    QVERIFY2(
        release[1] == 60 && (release[0] == 0x80 || (release[0] == 0x90 && release[2] == 0)),
        qPrintable(
            QStringLiteral("%1 %2 %3").arg(release[0], 2, 16).arg(release[1]).arg(release[2])));
    QCOMPARE(received[2], (Fields{0xB0, 7, 80}));
    for (const ReportedError& error : errors) {
        QFAIL(qPrintable(error.text));
    }
}

QTEST_GUILESS_MAIN(VirmidiThroughPipeWireTest)
#include "tst_virmidi_through_pipewire.moc"
