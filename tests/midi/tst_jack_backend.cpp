// The JACK backend against a real JACK server (dummy driver) and a peer client.

#include "ExactJackPeer.h"
#include "MidiPeerProcess.h"
#include "NumberedMessages.h"
#include "backends/jack/JackBackend.h"
#include "devices/SystemDevices.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

using Message = MidiPeerProcess::Message;
Q_DECLARE_METATYPE(Message)

namespace {

const QString ClientName = QStringLiteral("VelmoroTest");

// Index of the listed device whose name is the JACK port (an API prefix may come first), or -1.
template <typename Port>
int indexOfPort(Port& port, const QString& portName) {
    const int count = port.DeviceCount();
    for (int i = 0; i < count; ++i) {
        port.setDeviceIndex(static_cast<std::int16_t>(i));
        if (port.DeviceName() == portName ||
            port.DeviceName().endsWith(QStringLiteral(": ") + portName)) {
            return i;
        }
    }
    return -1;
}

// Opens the output on the peer's input, and lets the server run a few cycles with the new
// connection in its graph before anything is sent on it.
bool openOn(MidiOutput& output, ExactJackPeer& receiver) {
    const int index = indexOfPort(output, receiver.inputPort());
    if (index < 0) {
        return false;
    }
    output.setDeviceIndex(static_cast<std::int16_t>(index));
    output.setCommand(MidiOutput::CommandOpen);
    return output.PortHandle() > 0 && receiver.idle(2);
}

template <typename Port>
QStringList listedNames(Port& port) {
    QStringList names;
    const int count = port.DeviceCount();
    for (int i = 0; i < count; ++i) {
        port.setDeviceIndex(static_cast<std::int16_t>(i));
        names << port.DeviceName();
    }
    return names;
}

// Everything written to file descriptor 2 while it lives, including what C libraries print.
class StderrCapture {
public:
    StderrCapture() {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    ~StderrCapture() { finish(); }
    QByteArray finish() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
            m_file.seek(0);
            m_text = m_file.readAll();
        }
        return m_text;
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
    QByteArray m_text;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (m_had) {
            qputenv(m_name, m_old);
        } else {
            qunsetenv(m_name);
        }
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// A JACK client of the test's own that sends a few hundred note-ons in every cycle.
class JackFlood {
public:
    static constexpr int PerCycle = 200;

    JackFlood() {
        m_client = jack_client_open("velmoro-flood", JackNoStartServer, nullptr);
        if (!m_client) {
            return;
        }
        m_port = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, &JackFlood::process, this);
        jack_activate(m_client);
    }
    ~JackFlood() {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
        }
    }
    JackFlood(const JackFlood&) = delete;
    JackFlood& operator=(const JackFlood&) = delete;

    bool running() const { return m_port != nullptr; }
    QString portName() const { return QString::fromUtf8(jack_port_name(m_port)); }
    std::uint64_t sent() const { return m_sent.load(); }

private:
    static int process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<JackFlood*>(data);
        void* buffer = jack_port_get_buffer(self->m_port, frames);
        jack_midi_clear_buffer(buffer);
        for (int i = 0; i < PerCycle; ++i) {
            const std::uint64_t n = self->m_sent.load(std::memory_order_relaxed);
            const jack_midi_data_t note[3] = {0x91, static_cast<jack_midi_data_t>((n >> 7) & 0x7F),
                                              static_cast<jack_midi_data_t>(n & 0x7F)};
            const auto at = static_cast<jack_nframes_t>(i) * frames / PerCycle;
            if (jack_midi_event_write(buffer, at, note, sizeof note) == 0) {
                self->m_sent.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    std::atomic<std::uint64_t> m_sent{0};
};

}  // namespace

class JackBackendTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void lists_the_peers_ports_and_never_our_own();
    void peer_receives_exactly_the_wire_bytes_data();
    void peer_receives_exactly_the_wire_bytes();
    void status_of_no_short_message_is_not_sent_and_is_reported_data();
    void status_of_no_short_message_is_not_sent_and_is_reported();
    void what_the_peer_sends_arrives_in_order_on_the_window_thread();
    void without_a_jack_server_no_jack_devices_and_nothing_printed();
    void device_gone_between_listing_and_opening_raises_error_naming_it();
    void closing_the_input_under_a_flood_prints_nothing_and_takes_nothing_after();
    void a_burst_the_output_cannot_take_is_reported_once_with_its_count();
    void more_sends_than_the_send_ring_holds_arrive_first_and_the_rest_are_counted();
    void what_is_sent_just_before_the_close_reaches_the_peer();

private:
    // Sends through m_output and returns what the peer got, the marker that follows included.
    std::vector<Message> sendAndCollect(std::int16_t status, std::int16_t data1,
                                        std::int16_t data2);

    std::shared_ptr<MidiDeviceRegistry> m_devices;
    std::unique_ptr<MidiPeerProcess> m_peer;
    std::unique_ptr<MidiOutput> m_output;
    std::unique_ptr<MidiInput> m_input;
};

void JackBackendTest::initTestCase() {
    QVERIFY2(JackBackend::create(ClientName + QStringLiteral("-probe")),
             "no JACK server: this test needs the \"jack\" test fixture");
    m_peer = std::make_unique<MidiPeerProcess>(QStringLiteral("velmoro-test-peer"));
    QString error;
    QVERIFY2(m_peer->start(&error), qPrintable(error));

    m_devices = createSystemDevices(ClientName);
    m_output = std::make_unique<MidiOutput>(m_devices);
    m_input = std::make_unique<MidiInput>(m_devices);
    const int out = indexOfPort(*m_output, m_peer->inputPort());
    const int in = indexOfPort(*m_input, m_peer->outputPort());
    QVERIFY2(out >= 0 && in >= 0, "the peer's ports are not listed");
    QSignalSpy outputErrors(m_output.get(), &MidiOutput::ErrorRaised);
    QSignalSpy inputErrors(m_input.get(), &MidiInput::ErrorRaised);
    m_output->setDeviceIndex(static_cast<std::int16_t>(out));
    m_output->setCommand(MidiOutput::CommandOpen);
    m_input->setDeviceIndex(static_cast<std::int16_t>(in));
    m_input->setCommand(MidiInput::CommandOpen);
    m_input->setCommand(MidiInput::CommandStart);
    QCOMPARE(outputErrors.count(), 0);
    QCOMPARE(inputErrors.count(), 0);
    QVERIFY(m_output->PortHandle() >= 1);
    QVERIFY(m_input->PortHandle() >= 1);
}

void JackBackendTest::cleanupTestCase() {
    m_input.reset();
    m_output.reset();
    m_peer.reset();
}

void JackBackendTest::lists_the_peers_ports_and_never_our_own() {
    // Both of our ports are open, so JACK holds an output and an input port of ours that a plain
    // listing would show like any other.
    const QStringList outputs = listedNames(*m_output);
    const QStringList inputs = listedNames(*m_input);
    QVERIFY2(indexOfPort(*m_output, m_peer->inputPort()) >= 0, qPrintable(outputs.join(", ")));
    QVERIFY2(indexOfPort(*m_input, m_peer->outputPort()) >= 0, qPrintable(inputs.join(", ")));
    // Only the entries that create a virtual port of ours carry our name, and none is a port of
    // ours that already exists.
    const QRegularExpression ownPort(QStringLiteral("%1(-\\d+)?:").arg(ClientName));
    for (const QString& name : outputs + inputs) {
        QVERIFY2(!ownPort.match(name).hasMatch(), qPrintable(name));
        QVERIFY2(!name.contains(ClientName) || name.contains(QStringLiteral("virtual")),
                 qPrintable(name));
    }
    // The peer's own input is no source and its output no destination.
    QVERIFY(indexOfPort(*m_output, m_peer->outputPort()) < 0);
    QVERIFY(indexOfPort(*m_input, m_peer->inputPort()) < 0);
}

std::vector<Message> JackBackendTest::sendAndCollect(std::int16_t status, std::int16_t data1,
                                                     std::int16_t data2) {
    const std::size_t before = m_peer->received().size();
    // The fields are set in an order other than the usual one: sending must not depend on it.
    m_output->setData2(data2);
    m_output->setTime(0);
    m_output->setStatus(status);
    m_output->setData1(data1);
    m_output->setCommand(MidiOutput::CommandSend);
    // A marker after it shows that nothing else went out.
    m_output->setStatus(0x80);
    m_output->setData1(1);
    m_output->setData2(2);
    m_output->setCommand(MidiOutput::CommandSend);
    const std::vector<Message>& received = m_peer->received();
    std::size_t wanted = before + 1;
    while (m_peer->waitForReceived(wanted, 3000) &&
           m_peer->received().back() != Message{0x80, 1, 2}) {
        ++wanted;
    }
    return {received.begin() + static_cast<std::ptrdiff_t>(before), received.end()};
}

void JackBackendTest::peer_receives_exactly_the_wire_bytes_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("data1");
    QTest::addColumn<int>("data2");
    QTest::addColumn<Message>("wire");
    QTest::newRow("note on") << 144 << 60 << 100 << Message{0x90, 60, 100};
    QTest::newRow("note on, channel 16") << 159 << 127 << 1 << Message{0x9F, 127, 1};
    QTest::newRow("release as note on 0") << 144 << 60 << 0 << Message{0x90, 60, 0};
    QTest::newRow("program change") << 192 << 5 << 99 << Message{0xC0, 5};
    QTest::newRow("pan") << 176 << 10 << 64 << Message{0xB0, 10, 64};
    QTest::newRow("pitch bend") << 224 << 0 << 64 << Message{0xE0, 0, 64};
    QTest::newRow("channel pressure") << 211 << 80 << 7 << Message{0xD3, 80};
    QTest::newRow("timing clock") << 248 << 1 << 2 << Message{0xF8};
    QTest::newRow("song position") << 242 << 1 << 2 << Message{0xF2, 1, 2};
    QTest::newRow("data above 127 clamped") << 144 << 300 << 128 << Message{0x90, 127, 127};
    QTest::newRow("negative data clamped") << 176 << -1 << -32768 << Message{0xB0, 0, 0};
}

void JackBackendTest::peer_receives_exactly_the_wire_bytes() {
    QFETCH(int, status);
    QFETCH(int, data1);
    QFETCH(int, data2);
    QFETCH(Message, wire);
    QSignalSpy errors(m_output.get(), &MidiOutput::ErrorRaised);
    const std::vector<Message> got =
        sendAndCollect(static_cast<std::int16_t>(status), static_cast<std::int16_t>(data1),
                       static_cast<std::int16_t>(data2));
    const std::vector<Message> expected{wire, Message{0x80, 1, 2}};
    QCOMPARE(got, expected);
    QCOMPARE(errors.count(), 0);
}

void JackBackendTest::status_of_no_short_message_is_not_sent_and_is_reported_data() {
    QTest::addColumn<int>("status");
    QTest::newRow("data byte 0x40") << 0x40;
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -1;
    QTest::newRow("above a byte") << 0x190;
    QTest::newRow("system exclusive") << 0xF0;
    QTest::newRow("end of exclusive") << 0xF7;
}

void JackBackendTest::status_of_no_short_message_is_not_sent_and_is_reported() {
    QFETCH(int, status);
    QSignalSpy errors(m_output.get(), &MidiOutput::ErrorRaised);
    const std::vector<Message> got = sendAndCollect(static_cast<std::int16_t>(status), 60, 100);
    const std::vector<Message> onlyTheMarker{Message{0x80, 1, 2}};
    QCOMPARE(got, onlyTheMarker);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), int(MidiPortError::NotSent));
    QVERIFY2(errors.at(0).at(1).toString().contains(QString::number(status)),
             qPrintable(errors.at(0).at(1).toString()));
    QVERIFY(m_output->PortHandle() >= 1);
}

void JackBackendTest::what_the_peer_sends_arrives_in_order_on_the_window_thread() {
    std::vector<Message> sent;
    std::vector<Message> expected;  // as the input reads them: status, data 1, data 2
    for (int i = 0; i < 150; ++i) {
        const int note = 30 + i % 60;
        sent.push_back({0x90 | (i % 16), note, 1 + i % 127});
        sent.push_back({0x90 | (i % 16), note, 0});
        if (i % 10 == 0) {
            sent.push_back({0xC0 | (i % 16), i % 128});
            sent.push_back({0xF8});
            sent.push_back({0xE0, i % 128, 64});
        }
        if (i == 75) {
            // A system exclusive keeps its place; its fields read F0 0 0.
            sent.push_back({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
        }
    }
    expected.reserve(sent.size());
    for (const Message& m : sent) {
        expected.push_back({m[0], m.size() > 1 && m[0] != 0xF0 ? m[1] : 0,
                            m.size() > 2 && m[0] != 0xF0 ? m[2] : 0});
    }

    std::vector<Message> got;
    std::vector<std::vector<std::uint8_t>> exclusives;
    bool onWindowThread = true;
    auto connection = connect(m_input.get(), &MidiInput::MessagesWaiting, this, [&] {
        onWindowThread = onWindowThread && QThread::currentThread() == qApp->thread();
        while (m_input->QueuedCount() > 0) {
            got.push_back({m_input->Status(), m_input->Data1(), m_input->Data2()});
            if (m_input->IsExclusive()) {
                exclusives.push_back(m_input->Exclusive());
            }
            m_input->setCommand(MidiInput::CommandDrop);
        }
    });
    QSignalSpy errors(m_input.get(), &MidiInput::ErrorRaised);
    QVERIFY(m_peer->send(sent));
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), expected.size(), 5000);
    disconnect(connection);
    QCOMPARE(got, expected);
    QCOMPARE(exclusives,
             (std::vector<std::vector<std::uint8_t>>{{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}));
    QVERIFY(onWindowThread);
    QCOMPARE(errors.count(), 0);
}

void JackBackendTest::without_a_jack_server_no_jack_devices_and_nothing_printed() {
    const ScopedEnv noServer(
        "JACK_DEFAULT_SERVER",
        "velmoro-absent-" + QByteArray::number(QCoreApplication::applicationPid()));
    StderrCapture capture;
    const auto backend = JackBackend::create(ClientName);
    auto devices = createSystemDevices(ClientName);
    MidiOutput output(devices);
    MidiInput input(devices);
    const QStringList outputs = listedNames(output);
    const QStringList inputs = listedNames(input);
    // The default device, the built-in synthesizer, finds no audio output here: it may fail to
    // open, but quietly, through ErrorRaised only.
    output.setDeviceIndex(MidiOutput::DefaultDevice);
    output.setCommand(MidiOutput::CommandOpen);
    const QByteArray printed = capture.finish();

    QVERIFY(!backend);
    for (const QString& name : outputs + inputs) {
        QVERIFY2(!name.contains(m_peer->inputPort()) && !name.contains(m_peer->outputPort()),
                 qPrintable(name));
    }
    QVERIFY2(printed.isEmpty(), printed.constData());
}

void JackBackendTest::device_gone_between_listing_and_opening_raises_error_naming_it() {
    MidiPeerProcess gone(QStringLiteral("velmoro-test-gone"));
    QString error;
    QVERIFY2(gone.start(&error), qPrintable(error));
    // A client of its own: the test's ports hold this one's input and output.
    auto devices = createSystemDevices(ClientName + QStringLiteral("-gone"));
    MidiOutput output(devices);
    MidiInput input(devices);
    const int out = indexOfPort(output, gone.inputPort());
    const int in = indexOfPort(input, gone.outputPort());
    QVERIFY(out >= 0 && in >= 0);
    output.setDeviceIndex(static_cast<std::int16_t>(out));
    input.setDeviceIndex(static_cast<std::int16_t>(in));
    const QString outputName = output.DeviceName();
    const QString inputName = input.DeviceName();

    gone.quit();
    MidiOutput lister(devices);
    QTRY_VERIFY_WITH_TIMEOUT(indexOfPort(lister, gone.inputPort()) < 0, 5000);

    QSignalSpy outputErrors(&output, &MidiOutput::ErrorRaised);
    QSignalSpy inputErrors(&input, &MidiInput::ErrorRaised);
    output.setCommand(MidiOutput::CommandOpen);
    input.setCommand(MidiInput::CommandOpen);
    QCOMPARE(output.PortHandle(), std::int16_t(0));
    QCOMPARE(input.PortHandle(), std::int16_t(0));
    QCOMPARE(outputErrors.count(), 1);
    QCOMPARE(inputErrors.count(), 1);
    QCOMPARE(outputErrors.at(0).at(0).toInt(), int(MidiPortError::OpenFailed));
    QCOMPARE(inputErrors.at(0).at(0).toInt(), int(MidiPortError::OpenFailed));
    QVERIFY2(outputErrors.at(0).at(1).toString().contains(outputName),
             qPrintable(outputErrors.at(0).at(1).toString()));
    QVERIFY2(inputErrors.at(0).at(1).toString().contains(inputName),
             qPrintable(inputErrors.at(0).at(1).toString()));
    // Still quiet and usable: the listing moves on without the vanished device.
    QVERIFY(indexOfPort(output, m_peer->inputPort()) >= 0);
}

void JackBackendTest::closing_the_input_under_a_flood_prints_nothing_and_takes_nothing_after() {
    JackFlood flood;
    QVERIFY2(flood.running(), "could not open the flooding JACK client");
    // A client of its own: the test's ports hold this one's input.
    auto devices = createSystemDevices(ClientName + QStringLiteral("-flood"));
    MidiInput input(devices);
    const int index = indexOfPort(input, flood.portName());
    QVERIFY(index >= 0);
    input.setDeviceIndex(static_cast<std::int16_t>(index));
    std::uint64_t taken = 0;
    connect(&input, &MidiInput::MessagesWaiting, this, [&] {
        while (input.QueuedCount() > 0) {
            input.setCommand(MidiInput::CommandDrop);
            ++taken;
        }
    });
    QSignalSpy errors(&input, &MidiInput::ErrorRaised);

    StderrCapture capture;
    // As "Ok" in the setup dialog does it, again and again while the flood goes on.
    for (int i = 0; i < 30; ++i) {
        input.setCommand(MidiInput::CommandClose);
        input.setCommand(MidiInput::CommandOpen);
        input.setCommand(MidiInput::CommandStart);
        QTest::qWait(15);
    }
    input.setCommand(MidiInput::CommandStop);
    input.setCommand(MidiInput::CommandClose);
    QTest::qWait(20);
    const auto queuedAtClose = input.QueuedCount();
    QTest::qWait(100);  // a flood cycle or two more
    QCOMPARE(input.QueuedCount(), queuedAtClose);
    const QByteArray printed = capture.finish();
    QVERIFY2(printed.isEmpty(), printed.trimmed().left(300).constData());
    QVERIFY2(taken > 0, "nothing of the flood arrived");
    for (const auto& error : errors) {
        const int code = error.at(0).toInt();
        QVERIFY2(code == int(MidiPortError::MessagesLost) || code == int(MidiPortError::Notice),
                 qPrintable(error.at(1).toString()));
    }
    qInfo("flood: %llu sent, %llu taken over 30 reopenings",
          static_cast<unsigned long long>(flood.sent()), static_cast<unsigned long long>(taken));
}

// More sent at once than the send ring and a cycle's port buffer hold: the window thread never
// waits, and what did not go out is counted and reported once, when the burst is over.
void JackBackendTest::a_burst_the_output_cannot_take_is_reported_once_with_its_count() {
    // The server itself drops what a cycle it cuts short carried (an xrun, which a loaded test
    // machine does get): a run that saw one is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ExactJackPeer receiver(QStringLiteral("velmoro-burst-receiver"));
        QVERIFY2(receiver.start() && receiver.recordCount(), qPrintable(receiver.lastError()));
        auto devices = createSystemDevices(ClientName + QStringLiteral("-burst"));
        MidiOutput output(devices);
        QVERIFY(openOn(output, receiver));
        QSignalSpy errors(&output, &MidiOutput::ErrorRaised);

        constexpr int Burst = 40000;
        for (int i = 0; i < Burst; ++i) {
            // Numbered as the peer counts floods: note-ons on channel 1, the number in the data.
            output.setStatus(0x90);
            output.setData1(static_cast<std::int16_t>((i >> 7) & 0x7F));
            output.setData2(static_cast<std::int16_t>(i & 0x7F));
            output.setCommand(MidiOutput::CommandSend);
        }
        // A slow build (the sanitizers) may send slower than the cycles take it: then all of it
        // arrives and nothing is to be reported.
        const auto allArrived = [&] {
            const auto stats = receiver.stats();
            return stats && stats->received == std::uint64_t{Burst};
        };
        QVERIFY(QTest::qWaitFor([&] { return !errors.isEmpty() || allArrived(); }, 5000));
        QTest::qWait(2 * MidiOutput::QuietAfterLoss.count());  // no second report comes
        const auto stats = receiver.stats();
        QVERIFY(stats);
        if (stats->xruns > 0 && attempt < 2) {
            qWarning("an xrun during the burst: once more");
            continue;
        }
        if (errors.isEmpty()) {
            QCOMPARE(stats->received, std::uint64_t{Burst});
            qInfo("the sends were slower than the cycles: all %d arrived", Burst);
            return;
        }
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toInt(), int(MidiPortError::OutputOverflow));
        const QString text = errors.at(0).at(1).toString();
        const auto reported = QRegularExpression(QStringLiteral("^(\\d+) MIDI messages"))
                                  .match(text)
                                  .captured(1)
                                  .toULongLong();
        QVERIFY2(reported > 0, qPrintable(text));
        QVERIFY2(stats->received + reported == Burst,
                 qPrintable(QStringLiteral("%1 received, %2 reported lost, of %3 (%4)")
                                .arg(stats->received)
                                .arg(reported)
                                .arg(Burst)
                                .arg(stats->toString())));
        return;
    }
}

// Three times what the send ring holds between two cycles (65,536 short messages), sent at once
// from the window thread, which never waits: the first ring's worth arrive one after the other,
// what else arrives comes in order, and the report counts exactly the ones that never came.
void JackBackendTest::more_sends_than_the_send_ring_holds_arrive_first_and_the_rest_are_counted() {
    constexpr std::uint32_t RingRoom = 65536;
    constexpr std::uint32_t Sent = 3 * RingRoom;
    // The server drops what a cycle it cuts short carried (an xrun): such a run is made again.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ExactJackPeer receiver(QStringLiteral("velmoro-ring-receiver"));
        QVERIFY2(receiver.start(), qPrintable(receiver.lastError()));
        auto devices = createSystemDevices(ClientName + QStringLiteral("-ring"));
        MidiOutput output(devices);
        QVERIFY(openOn(output, receiver));
        QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
        for (std::uint32_t i = 0; i < Sent; ++i) {
            const auto message = numbered(i);
            output.setStatus(message[0]);
            output.setData1(message[1]);
            output.setData2(message[2]);
            output.setCommand(MidiOutput::CommandSend);
        }
        QVERIFY2(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 10000),
                 "no report of the sends the ring had no room for");
        QCOMPARE(errors.at(0).at(0).toInt(), int(MidiPortError::OutputOverflow));
        const QString text = errors.at(0).at(1).toString();
        const std::uint64_t reported = lostCountIn(text);
        QVERIFY2(reported > 0 && reported < Sent, qPrintable(text));
        // What went into the ring arrives within a few cycles; one more would come now.
        QVERIFY2(receiver.waitForReceived(Sent - reported, 10000),
                 qPrintable(QStringLiteral("%1 arrived of the %2 the report leaves: %3")
                                .arg(receiver.received().size())
                                .arg(Sent - reported)
                                .arg(text)));
        QVERIFY(receiver.idle(4));
        const auto stats = receiver.stats();
        QVERIFY(stats);
        std::vector<std::uint32_t> arrived;
        for (const auto& arrival : receiver.received()) {
            const auto& bytes = arrival.bytes;
            arrived.push_back(bytes.size() == 3
                                  ? numberOf(std::uint8_t(bytes[0]), std::uint8_t(bytes[1]),
                                             std::uint8_t(bytes[2]))
                                  : NotNumbered);
        }
        const QString wrong = judgeOverflow(arrived, Sent, RingRoom, reported);
        if (!wrong.isEmpty() && stats->xruns > 0 && attempt < 3) {
            qWarning("an xrun during the run (%s): once more", qPrintable(wrong));
            continue;
        }
        QVERIFY2(wrong.isEmpty(),
                 qPrintable(wrong + QStringLiteral(" (xruns: %1)").arg(stats->xruns)));
        return;
    }
}

void JackBackendTest::what_is_sent_just_before_the_close_reaches_the_peer() {
    // The releases of the notes still held go out just before the output closes (a new output
    // chosen, the program ending): the close lets the cycles take them first.
    ExactJackPeer receiver(QStringLiteral("velmoro-close-receiver"));
    QVERIFY2(receiver.start(), qPrintable(receiver.lastError()));
    auto devices = createSystemDevices(ClientName + QStringLiteral("-close"));
    MidiOutput output(devices);
    QVERIFY(openOn(output, receiver));
    const QList<QByteArray> releases{QByteArray::fromHex("902400"), QByteArray::fromHex("902500"),
                                     QByteArray::fromHex("932600")};
    for (const QByteArray& release : releases) {
        output.setStatus(static_cast<std::uint8_t>(release[0]));
        output.setData1(release[1]);
        output.setData2(release[2]);
        output.setCommand(MidiOutput::CommandSend);
    }
    output.setCommand(MidiOutput::CommandClose);
    QVERIFY(receiver.waitForReceived(3, 2000));
    QTest::qWait(100);  // nothing more comes
    QList<QByteArray> got;
    for (const ExactJackPeer::Arrival& arrival : receiver.received()) {
        got << arrival.bytes;
    }
    QCOMPARE(got, releases);
}

QTEST_GUILESS_MAIN(JackBackendTest)
#include "tst_jack_backend.moc"
