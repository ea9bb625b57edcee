// Ports of other programs by whatever names they chose: listed readably, opened by the exact
// bytes the server gave. Each row is a peer client of the test's own with one MIDI port each way,
// named as the row says; the program's output plays into the peer and its input takes from it.
#include "PortTesting.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "devices/SystemPortNames.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QTest>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A JACK client under exactly the given bytes: its output sends one note-on when asked, its
// input keeps the last event that came.
class NamedPeer {
public:
    // Any failure leaves m_client null, so a caller has to ask running() before using the names. A
    // refused client returns at once; a missing port or a failed activation goes through close().
    NamedPeer(const QByteArray& client, const QByteArray& port) {
        jack_status_t status{};
        // With JackUseExactName the open fails when the name is already in use. Without it the
        // server could pick a changed name, and the row would no longer test its own bytes.
        m_client = jack_client_open(
            client.constData(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
            &status);
        if (!m_client) {
            return;
        }
        m_in = jack_port_register(m_client, port.constData(), JACK_DEFAULT_MIDI_TYPE,
                                  JackPortIsInput, 0);
        // Port names are unique within a client, whichever way they go.
        const QByteArray outName = port + "-o";
        m_out = jack_port_register(m_client, outName.constData(), JACK_DEFAULT_MIDI_TYPE,
                                   JackPortIsOutput, 0);
        if (!m_out) {  // one more than the longest name
            m_out = jack_port_register(m_client, "o", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        }
        // Set before jack_activate(), because JACK accepts no process callback from an active
        // client. process() uses both ports unchecked, so activation is tried only when both were
        // registered.
        jack_set_process_callback(m_client, &NamedPeer::process, this);
        if (!m_in || !m_out || jack_activate(m_client) != 0) {
            close();
        }
    }
    ~NamedPeer() { close(); }
    NamedPeer(const NamedPeer&) = delete;
    NamedPeer& operator=(const NamedPeer&) = delete;

    bool running() const { return m_client != nullptr; }
    // The name comes from the library's port object, so ask for it before close().
    QByteArray inputName() const { return jack_port_name(m_in); }
    QByteArray outputName() const { return jack_port_name(m_out); }
    // Only sets a flag, which the next cycle takes up. Two calls within one cycle therefore send a
    // single note.
    void sendNote() { m_send.store(true); }
    int received() const { return m_received.load(); }
    // Can be called more than once: the null pointer turns later calls into nothing, so the
    // destructor may follow an explicit close().
    void close() {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
            m_client = nullptr;
        }
    }

private:
    // Runs on JACK's own thread, once a cycle, while the test waits on another. The two share just
    // the two atomics, and nothing here blocks.
    static int process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<NamedPeer*>(data);
        void* out = jack_port_get_buffer(self->m_out, frames);
        // JACK wants a MIDI output buffer cleared in every cycle, including those that send
        // nothing, before any event is written to it.
        jack_midi_clear_buffer(out);
        // Reads and resets the flag in one step, so a request made at this moment is either sent
        // now or kept for the next cycle.
        if (self->m_send.exchange(false)) {
            const jack_midi_data_t note[3] = {0x90, 60, 100};
            jack_midi_event_write(out, 0, note, sizeof note);
        }
        void* in = jack_port_get_buffer(self->m_in, frames);
        // Counts events without looking at their bytes, and adds up over the peer's whole life.
        self->m_received.fetch_add(static_cast<int>(jack_midi_get_event_count(in)));
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_in = nullptr;
    jack_port_t* m_out = nullptr;
    std::atomic<bool> m_send{false};
    std::atomic<int> m_received{0};
};

const QString ClientName = QStringLiteral("VelmoroNames");

// The longest name of one repeated letter that the server takes as it is, asking it from size - 1
// down: the sizes libjack gives count a terminating zero, and a server may take less than they
// say.
QByteArray longestTaken(int size, char letter,
                        const std::function<bool(const QByteArray&)>& takes) {
    // With a size of 64 the first try has 63 letters, then 62 and so on. If not even one letter is
    // taken, the result is empty.
    for (int length = size - 1; length > 0; --length) {
        QByteArray name(length, letter);
        if (takes(name)) {
            return name;
        }
    }
    return {};
}

// Opens a real client for each try and closes it again, so the name is free when the row's peer
// asks for it.
bool clientTakes(const QByteArray& name) {
    jack_client_t* client = jack_client_open(
        name.constData(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
        nullptr);
    // A server may cut a name short rather than refuse it.
    const bool taken = client && name == jack_get_client_name(client);
    if (client) {
        jack_client_close(client);
    }
    return taken;
}

}  // namespace

class JackPortNamesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void a_port_of_any_name_is_listed_readably_and_opened_by_its_bytes_data();
    void a_port_of_any_name_is_listed_readably_and_opened_by_its_bytes();

private:
    std::shared_ptr<MidiDeviceRegistry> m_devices;
};

// A failure here makes Qt Test skip the rows, which all share this one registry and its JACK
// client.
void JackPortNamesTest::initTestCase() {
    auto jack = JackBackend::create(ClientName);
    QVERIFY2(jack, "no JACK server: this test needs the \"jack\" or the \"pipewire\" fixture");
    m_devices = std::make_shared<MidiDeviceRegistry>();
    m_devices->addBackend(std::move(jack));
}

void JackPortNamesTest::a_port_of_any_name_is_listed_readably_and_opened_by_its_bytes_data() {
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<QByteArray>("port");
    QTest::addColumn<QString>("shown");  // the input's listed name; empty: readable() of it

    QTest::newRow("html") << QByteArray("<h1>BIG</h1><i>x") << QByteArray("in")
                          << QStringLiteral("<h1>BIG</h1><i>x:in");
    // The bytes FF and FE can't occur in UTF-8, so each is listed as an escape, while the Z after
    // them stays a letter.
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfeZ") << QByteArray("in")
                               << QStringLiteral("\\xFF\\xFEZ:in");
    // Valid UTF-8 is decoded, not escaped: C3 A4 becomes U+00E4 and E2 99 AA becomes U+266A.
    QTest::newRow("UTF-8") << QByteArray("Kl\xc3\xa4nge") << QByteArray("\xe2\x99\xaa")
                           << QStringLiteral("Kl\u00e4nge:\u266a");
    QTest::newRow("quotes") << QByteArray("say \"hi\" 'there'") << QByteArray("in \"1\"")
                            << QStringLiteral("say \"hi\" 'there':in \"1\"");
    QTest::newRow("backticks") << QByteArray("`id`") << QByteArray("`id`")
                               << QStringLiteral("`id`:`id`");
    QTest::newRow("command") << QByteArray("$(id)") << QByteArray("$(touch x)")
                             << QStringLiteral("$(id):$(touch x)");
    QTest::newRow("control characters")
        << QByteArray("tab\there") << QByteArray("in") << QStringLiteral("tab\\x09here:in");
    // Measured against the running server, as the limit may differ from one server to another.
    const QByteArray longestClient = longestTaken(jack_client_name_size(), 'c', clientTakes);
    QTest::newRow("longest client name")
        << longestClient << QByteArray("in") << QString::fromLatin1(longestClient + ":in");
    // The longest full name: client, colon, port.
    const QByteArray portClient("long-port");
    jack_client_t* lister = jack_client_open(
        portClient.constData(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
        nullptr);
    QVERIFY(lister);
    // The size covers client, colon, port and terminating zero. With a size of 320, 9 bytes go to
    // "long-port" and 1 to the colon, leaving 310; the first try is then 309 letters, and 9 + 1 +
    // 309 + 1 makes 320 again.
    const QByteArray longestPort =
        longestTaken(jack_port_name_size() - static_cast<int>(portClient.size()) - 1, 'p',
                     [&](const QByteArray& name) {
                         jack_port_t* port = jack_port_register(
                             lister, name.constData(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
                         // Compares the full name the server gave, so a port registered under a
                         // shortened name counts as not taken.
                         const bool taken = port && portClient + ':' + name == jack_port_name(port);
                         if (port) {
                             jack_port_unregister(lister, port);
                         }
                         return taken;
                     });
    // Must be closed before the row runs: its peer opens a client of the same name with
    // JackUseExactName and would be refused.
    jack_client_close(lister);
    QTest::newRow("longest port name")
        << portClient << longestPort << QString::fromLatin1(portClient + ':' + longestPort);
    QTest::newRow("empty client name") << QByteArray() << QByteArray("in") << QStringLiteral(":in");
}

void JackPortNamesTest::a_port_of_any_name_is_listed_readably_and_opened_by_its_bytes() {
    QFETCH(QByteArray, client);
    QFETCH(QByteArray, port);
    QFETCH(QString, shown);
    NamedPeer peer(client, port);
    // Only the empty name may be refused, and that row is skipped. A refusal of any other name is
    // a failure.
    if (!peer.running()) {
        if (client.isEmpty()) {
            QSKIP("this JACK server lets no client have an empty name");
        }
        QFAIL("the JACK server refused the peer's name");
    }
    // Makes sure the server kept the bytes as given; otherwise the checks below would be about
    // some other name.
    QCOMPARE(peer.inputName(), client + ':' + port);

    MidiOutput output(m_devices);
    MidiInput input(m_devices);
    std::vector<ReportedError> errors;
    // Both ports report into one list, so a single check covers the two directions.
    for (MidiPort* each : std::array<MidiPort*, 2>{&output, &input}) {
        connect(each, &MidiPort::ErrorRaised, [&](int code, const QString& text) {
            errors.push_back({code, text});
        });
    }
    int received = 0;
    connect(&input, &MidiInput::MessagesWaiting, [&] {
        while (input.QueuedCount() > 0) {
            ++received;
            input.setCommand(MidiInput::CommandDrop);
        }
    });

    output.DeviceCount();
    const auto outputs = m_devices->outputs();
    // Looked up by the port's name as the server gave it, not by the listed text, which is
    // compared separately. A negative index means it was not found.
    const std::int16_t out = deviceIndex(outputs, peer.inputName(), &MidiDevice::portName);
    QVERIFY2(out >= 0, peer.inputName().constData());
    QCOMPARE(outputs[static_cast<std::size_t>(out)].device.name, shown);
    output.setDeviceIndex(out);
    output.setCommand(MidiOutput::CommandOpen);
    QVERIFY2(output.PortHandle() >= 1, errors.empty() ? "" : qPrintable(errors[0].text));
    output.setStatus(0x90);
    output.setData1(60);
    output.setData2(100);
    output.setCommand(MidiOutput::CommandSend);
    // Waits for a count of exactly 1, so a note that arrived twice in one cycle would run into the
    // timeout.
    QVERIFY(QTest::qWaitFor([&] { return peer.received() == 1; }, 5000));

    input.DeviceCount();
    const auto inputs = m_devices->inputs();
    const std::int16_t in = deviceIndex(inputs, peer.outputName(), &MidiDevice::portName);
    QVERIFY2(in >= 0, peer.outputName().constData());
    // The peer's output has a name of its own, such as "in-o" or the fallback "o", so the expected
    // text is worked out here instead of taken from the row.
    QCOMPARE(inputs[static_cast<std::size_t>(in)].device.name,
             SystemPortNames::readable(peer.outputName()));
    input.setDeviceIndex(in);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    // Asked for only once the input is open and started, since the peer sends the note a single
    // time.
    peer.sendNote();
    QVERIFY(QTest::qWaitFor([&] { return received == 1; }, 5000));
    QString said;
    for (const ReportedError& error : errors) {
        said += error.text + u'\n';
    }
    // The list has to be empty here for the count of 1 at the end to mean the failed opening
    // alone.
    QVERIFY2(errors.empty(), qPrintable(said));

    // Gone before the next opening: the words name it as the list showed it.
    input.setCommand(MidiInput::CommandClose);
    // Both ports are closed before the peer goes, so that its going does not add a report about an
    // open device.
    output.setCommand(MidiOutput::CommandClose);
    peer.close();
    // The device index set earlier is still in place and the devices are not counted again, so
    // this opens the entry of the port that has gone. The error is checked without waiting, so it
    // has to be raised within this call.
    output.setCommand(MidiOutput::CommandOpen);
    QCOMPARE(errors.size(), std::size_t{1});
    QCOMPARE(errors[0].code, int(MidiPortError::OpenFailed));
    QVERIFY2(errors[0].text.contains(QStringLiteral("\"%1\"").arg(shown)),
             qPrintable(errors[0].text));
}

QTEST_GUILESS_MAIN(JackPortNamesTest)
#include "tst_jack_port_names.moc"
