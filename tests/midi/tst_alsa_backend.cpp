// The ALSA sequencer backend against a real sequencer (the guest kernel of the "alsa_guest"
// fixture, with snd-seq-dummy's Midi Through and snd-virmidi's cards) and peer clients in the
// test's own process.
#include "AlsaPeer.h"
#include "NumberedMessages.h"
#include "PortTesting.h"
#include "backends/alsa/AlsaBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "devices/SystemDevices.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

const QString ClientName = QStringLiteral("VelmoroAlsaTest");

using Fields = std::array<int, 3>;

snd_seq_event_t noteOn(int channel, int note, int velocity) {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    snd_seq_ev_set_noteon(&event, channel, note, velocity);
    return event;
}

snd_seq_event_t controller(int channel, unsigned int param, int value) {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    snd_seq_ev_set_controller(&event, channel, param, value);
    return event;
}

snd_seq_event_t timingClock() {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    event.type = SND_SEQ_EVENT_CLOCK;
    return event;
}

// A piece of a system exclusive; its bytes must outlive the send.
snd_seq_event_t exclusivePiece(QByteArray& bytes) {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    snd_seq_ev_set_sysex(&event, static_cast<unsigned int>(bytes.size()), bytes.data());
    return event;
}

// Every port of our client that `aconnect -l` shows, by its trimmed name; -1 clients when
// aconnect could not run. Clients of that name are counted in *clients.
QStringList aconnectPorts(const QString& client, int* clients) {
    QProcess aconnect;
    aconnect.start(QStringLiteral("aconnect"), {QStringLiteral("-l")});
    *clients = -1;
    if (!aconnect.waitForFinished(5000)) {
        return {};
    }
    *clients = 0;
    QStringList ports;
    bool ours = false;
    const QString text = QString::fromUtf8(aconnect.readAllStandardOutput());
    const QRegularExpression clientLine(QStringLiteral("^client \\d+: '(.*)'"));
    const QRegularExpression portLine(QStringLiteral("^\\s+\\d+ '(.*)'"));
    for (const QString& line : text.split(u'\n')) {
        if (const auto match = clientLine.match(line); match.hasMatch()) {
            ours = match.captured(1) == client;
            *clients += ours ? 1 : 0;
        } else if (const auto port = portLine.match(line); ours && port.hasMatch()) {
            ports << port.captured(1).trimmed();
        }
    }
    return ports;
}

// Records what a port delivers, as the thru handler reads it, and everything it raises.
struct Recorder {
    explicit Recorder(MidiInput& input) : port(input) {
        QObject::connect(&input, &MidiInput::MessagesWaiting, [this] {
            while (port.QueuedCount() > 0) {
                messages.push_back({port.Status(), port.Data1(), port.Data2()});
                routed.push_back(port.Routed());
                if (port.IsExclusive()) {
                    const std::vector<std::uint8_t> bytes = port.Exclusive();
                    exclusives.push_back(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qsizetype>(bytes.size())));
                }
                port.setCommand(MidiInput::CommandDrop);
            }
        });
        QObject::connect(&input, &MidiInput::ErrorRaised, [this](int code, const QString& text) {
            errors.push_back({code, text});
        });
    }
    MidiInput& port;
    std::vector<Fields> messages;
    std::vector<QByteArray> exclusives;  // the bytes of each system exclusive
    std::vector<bool> routed;
    std::vector<ReportedError> errors;
};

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

// A sender and a receiver of their own, with the input open on the one, the output on the other
// and thru on for channel 1.
struct ThruBetweenPeers {
    explicit ThruBetweenPeers(const std::shared_ptr<MidiDeviceRegistry>& devices)
        : input(devices), output(devices), recorder(input) {}
    bool opened() {
        if (!sender.ok() || !receiver.ok() || !open(input, sender.sourceEntry()) ||
            !open(output, receiver.destinationEntry())) {
            return false;
        }
        input.publishThruRules({true, 0, true});
        return true;
    }
    AlsaPeer sender{QStringLiteral("velmoro-sender")};
    // Room for a whole burst: the kernel's default of 200 would run over before the
    // receiver's thread gets to read (and that is reported, as the overrun tests show).
    AlsaPeer receiver{QStringLiteral("velmoro-receiver"), 2000};
    MidiInput input;
    MidiOutput output;
    Recorder recorder;
};

// A sink that holds the MIDI thread up at its first message, as a machine too busy to run it.
struct StallingSink : MidiInputSink {
    // The first message holds the MIDI thread up until the test lets it go (at most 20 s): the
    // kernel's queue then overflows however slowly the machine sends.
    std::uint64_t received(std::span<const std::uint8_t>) noexcept override {
        if (!stalled.exchange(true)) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!released.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return ++count;
    }
    std::atomic<bool> released{false};
    void lost(std::uint64_t n) noexcept override { lostCount += n; }
    void failed(const QString&) noexcept override {}
    std::atomic<bool> stalled{false};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> lostCount{0};
};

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

// The threads of this process that bear the name, by their ids.
std::vector<pid_t> threadsNamed(const QByteArray& name) {
    std::vector<pid_t> found;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) {
            found.push_back(static_cast<pid_t>(tid.toInt()));
        }
    }
    return found;
}

// Whether the system lets a thread of this process run first-in first-out at that priority:
// asked of a thread of the test's own, which then ends.
bool realTimeGranted(int priority) {
    bool granted = false;
    std::thread probe([&] {
        sched_param parameters{};
        parameters.sched_priority = priority;
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
    });
    probe.join();
    return granted;
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<Fields>)

class AlsaBackendTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void lists_devices_by_name_without_numbers_midi_through_after();
    void one_client_holds_every_port_named_the_same_on_every_run();
    void a_second_copy_is_its_own_and_lists_the_first_after_the_real_devices();
    void the_readmes_aconnect_commands_link_the_ports_on_every_run();
    void a_virmidi_card_is_a_device_like_hardware();
    void events_reach_the_input_as_the_input_rule_says_data();
    void events_reach_the_input_as_the_input_rule_says();
    void thru_passes_on_in_the_midi_thread_while_the_window_thread_is_busy();
    void the_midi_thread_runs_first_in_first_out_where_the_system_grants_it();
    void thru_passes_system_exclusives_on_whole_and_in_order();
    void the_window_sends_the_largest_system_exclusive_whole_in_order();
    void exclusives_beyond_the_send_ring_arrive_whole_in_order_and_the_rest_are_counted();
    void a_device_that_quits_gives_one_box_within_a_second_and_another_opens();
    void an_output_whose_device_quits_says_so_once();
    void an_input_overrun_is_reported_with_its_count();
    void a_refused_output_is_reported_with_its_count();

private:
    std::shared_ptr<MidiDeviceRegistry> m_devices;
};

void AlsaBackendTest::initTestCase() {
    QVERIFY2(::access("/dev/snd/seq", R_OK | W_OK) == 0,
             "no ALSA sequencer: this test runs in the guest of the \"alsa_guest\" fixture");
    m_devices = createSystemDevices(ClientName);
}

void AlsaBackendTest::lists_devices_by_name_without_numbers_midi_through_after() {
    AlsaPeer keyboard(QStringLiteral("Keystation 49"));
    QVERIFY(keyboard.ok());
    MidiInput input(m_devices);
    MidiOutput output(m_devices);
    QStringList inputs;
    QStringList outputs;
    std::vector<bool> inputThrough;
    for (int i = 0, n = input.DeviceCount(); i < n; ++i) {
        input.setDeviceIndex(static_cast<std::int16_t>(i));
        inputs << input.DeviceName();
    }
    for (int i = 0, n = output.DeviceCount(); i < n; ++i) {
        output.setDeviceIndex(static_cast<std::int16_t>(i));
        outputs << output.DeviceName();
    }
    const QString all = inputs.join(QStringLiteral(", ")) + QStringLiteral(" / ") +
                        outputs.join(QStringLiteral(", "));
    // ALSA is the one API here: no prefix. The peer's ports by their names.
    QVERIFY2(inputs.contains(QStringLiteral("Keystation 49:out")), qPrintable(all));
    QVERIFY2(outputs.contains(QStringLiteral("Keystation 49:in")), qPrintable(all));
    QVERIFY2(inputs.contains(QStringLiteral("Virtual Raw MIDI 0-0:VirMIDI 0-0")), qPrintable(all));
    QVERIFY2(outputs.contains(QStringLiteral("Virtual Raw MIDI 0-0:VirMIDI 0-0")), qPrintable(all));
    const QRegularExpression numbers(QStringLiteral("\\d+:\\d+"));
    for (const QStringList* list : {&inputs, &outputs}) {
        // Real devices, then Midi Through, then our virtual port; no port of ours otherwise.
        qsizetype firstThrough = -1;
        for (qsizetype i = 0; i < list->size(); ++i) {
            const QString& name = list->at(i);
            QVERIFY2(!numbers.match(name).hasMatch(), qPrintable(name));
            const bool through = name.startsWith(QStringLiteral("Midi Through:"));
            const bool virtualPort = name.contains(QStringLiteral("virtual"));
            if (through && firstThrough < 0) {
                firstThrough = i;
            }
            QVERIFY2(through || virtualPort || firstThrough < 0, qPrintable(all));
            QVERIFY2(!name.startsWith(ClientName + QLatin1Char(':')), qPrintable(name));
        }
        QVERIFY2(firstThrough > 0, qPrintable(all));
        QVERIFY2(list->back().contains(QStringLiteral("virtual")), qPrintable(all));
    }
    // The setup dialog's first choices are the first real devices.
    input.setDeviceIndex(0);
    output.setDeviceIndex(0);
    QVERIFY(!input.DeviceName().startsWith(QStringLiteral("Midi Through")));
    QVERIFY(output.DeviceIsReal());
}

void AlsaBackendTest::one_client_holds_every_port_named_the_same_on_every_run() {
    AlsaPeer peer(QStringLiteral("velmoro-peer"));
    QVERIFY(peer.ok());
    QStringList firstRun;
    for (int run = 0; run < 2; ++run) {
        // A program's run: its own client, its ports on the peer, then the virtual ones.
        auto devices = createSystemDevices(ClientName + QStringLiteral("-run"));
        MidiInput input(devices);
        MidiOutput output(devices);
        QVERIFY(open(input, peer.sourceEntry()));
        QVERIFY(open(output, peer.destinationEntry()));
        int clients = 0;
        QStringList ports = aconnectPorts(ClientName + QStringLiteral("-run"), &clients);
        QCOMPARE(clients, 1);
        QCOMPARE(ports, (QStringList{QStringLiteral("in"), QStringLiteral("out")}));
        input.setCommand(MidiInput::CommandClose);
        output.setCommand(MidiOutput::CommandClose);
        const int last = input.DeviceCount() - 1;  // the virtual input
        input.setDeviceIndex(static_cast<std::int16_t>(last));
        input.setCommand(MidiInput::CommandOpen);
        output.DeviceCount();
        output.setDeviceIndex(static_cast<std::int16_t>(output.DeviceCount() - 1));
        output.setCommand(MidiOutput::CommandOpen);
        QVERIFY(input.PortHandle() > 0 && output.PortHandle() > 0);
        ports << aconnectPorts(ClientName + QStringLiteral("-run"), &clients);
        QCOMPARE(clients, 1);
        if (run == 0) {
            firstRun = ports;
        } else {
            QCOMPARE(ports, firstRun);
        }
    }
    QCOMPARE(firstRun,
             (QStringList{QStringLiteral("in"), QStringLiteral("out"),
                          QStringLiteral("virtual input"), QStringLiteral("virtual output")}));
}

// Two copies of the program on one sequencer: the second takes the next name of the scheme, and
// each lists the other's ports after the real devices and Midi Through, never as a real device.
void AlsaBackendTest::a_second_copy_is_its_own_and_lists_the_first_after_the_real_devices() {
    const QString base = ClientName + QStringLiteral("-twin");
    AlsaPeer peer(QStringLiteral("twin-peer"));
    QVERIFY(peer.ok());
    auto firstDevices = createSystemDevices(base);
    auto secondDevices = createSystemDevices(base);
    // Each opens its virtual input (aconnect lists only clients with ports).
    MidiInput firstInput(firstDevices);
    MidiInput secondInput(secondDevices);
    for (MidiInput* input : {&firstInput, &secondInput}) {
        input->setDeviceIndex(static_cast<std::int16_t>(input->DeviceCount() - 1));
        input->setCommand(MidiInput::CommandOpen);
        QVERIFY(input->PortHandle() > 0);
    }
    for (const QString& name : {base, base + QStringLiteral(" (2)")}) {
        int clients = 0;
        QCOMPARE(aconnectPorts(name, &clients), QStringList{QStringLiteral("virtual input")});
        QVERIFY2(clients == 1, qPrintable(name));
    }

    MidiOutput secondOutput(secondDevices);
    QStringList outputs;
    int peerAt = -1;
    int firstAt = -1;
    int throughAt = -1;
    for (int i = 0, n = secondOutput.DeviceCount(); i < n; ++i) {
        secondOutput.setDeviceIndex(static_cast<std::int16_t>(i));
        const QString name = secondOutput.DeviceName();
        outputs << name;
        if (name == peer.destinationEntry()) {
            peerAt = i;
            QVERIFY(secondOutput.DeviceIsReal());
        } else if (name == base + QStringLiteral(":virtual input")) {
            firstAt = i;
            QVERIFY(!secondOutput.DeviceIsReal());
        } else if (name.startsWith(QStringLiteral("Midi Through"))) {
            throughAt = i;
        }
        QVERIFY2(!name.startsWith(base + QStringLiteral(" (2):")), qPrintable(name));
    }
    const QString all = outputs.join(QStringLiteral(", "));
    QVERIFY2(peerAt >= 0 && firstAt > peerAt && firstAt > throughAt, qPrintable(all));
    QVERIFY2(outputs.back() ==
                 base + QStringLiteral(" (2) virtual output (other programs connect here)"),
             qPrintable(all));
}

namespace {
// The README's aconnect commands, each as its arguments: the example names replaced by the
// test's own clients (a keyboard's port 0 is keys's "out"; a synthesizer's, synth's "in", 1).
QList<QStringList> readmeAconnects(const QString& program, const AlsaPeer& keys,
                                   const AlsaPeer& synth) {
    QFile readme(QStringLiteral(VELMORO_README));
    if (!readme.open(QIODevice::ReadOnly)) {
        return {};
    }
    QList<QStringList> commands;
    for (QString line : QString::fromUtf8(readme.readAll()).split(u'\n')) {
        line = line.trimmed();
        if (!line.startsWith(QStringLiteral("aconnect "))) {
            continue;
        }
        line = line.section(QLatin1Char('#'), 0, 0);
        line.replace(QStringLiteral("\"Keystation 49:0\""),
                     QStringLiteral("\"%1:0\"").arg(keys.name()));
        line.replace(QStringLiteral("\"FLUID Synth (2345):0\""),
                     QStringLiteral("\"%1:1\"").arg(synth.name()));
        line.replace(QStringLiteral("Velmoro:"), QStringLiteral("\"%1\":").arg(program));
        QStringList arguments = QProcess::splitCommand(line);
        arguments.removeFirst();
        commands << arguments;
    }
    return commands;
}

// Runs aconnect with those arguments; its failure text, empty when it linked them.
QString aconnect(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("aconnect"), arguments);
    if (!process.waitForFinished(5000)) {
        return QStringLiteral("aconnect did not finish");
    }
    return process.exitCode() == 0 ? QString()
                                   : QString::fromUtf8(process.readAllStandardError()) +
                                         QStringLiteral(" (exit %1)").arg(process.exitCode());
}
}  // namespace

// A script's links by the README's commands, on two runs that open their ports in opposite
// orders: each command links, what the keyboard plays through a link is thru input, and what
// the program sends reaches the synthesizer linked onward.
void AlsaBackendTest::the_readmes_aconnect_commands_link_the_ports_on_every_run() {
    const QString program = ClientName + QStringLiteral("-script");
    AlsaPeer device(QStringLiteral("script-device"));
    AlsaPeer keys(QStringLiteral("script-keys"));
    AlsaPeer synth(QStringLiteral("script-synth"));
    QVERIFY(device.ok() && keys.ok() && synth.ok());
    const QList<QStringList> commands = readmeAconnects(program, keys, synth);
    QCOMPARE(commands.size(), 4);  // in, virtual input, out, virtual output

    for (int run = 0; run < 2; ++run) {
        auto devices = createSystemDevices(program);
        for (const bool virtualPorts : {false, true}) {
            MidiInput input(devices);
            MidiOutput output(devices);
            Recorder recorder(input);
            // The first run opens the input first, the second the output first.
            const auto openInput = [&] {
                if (virtualPorts) {
                    input.setDeviceIndex(static_cast<std::int16_t>(input.DeviceCount() - 1));
                    input.setCommand(MidiInput::CommandOpen);
                    input.setCommand(MidiInput::CommandStart);
                } else {
                    QVERIFY(open(input, device.sourceEntry()));
                }
            };
            const auto openOutput = [&] {
                if (virtualPorts) {
                    output.setDeviceIndex(static_cast<std::int16_t>(output.DeviceCount() - 1));
                    output.setCommand(MidiOutput::CommandOpen);
                } else {
                    QVERIFY(open(output, device.destinationEntry()));
                }
            };
            if (run == 0) {
                openInput();
                openOutput();
            } else {
                openOutput();
                openInput();
            }
            QVERIFY(input.PortHandle() > 0 && output.PortHandle() > 0);
            // The README lists the commands for in, virtual input, out, virtual output.
            const QStringList& into = commands[virtualPorts ? 1 : 0];
            const QStringList& onward = commands[virtualPorts ? 3 : 2];
            for (const QStringList& command : {into, onward}) {
                const QString failure = aconnect(command);
                QVERIFY2(failure.isEmpty(),
                         qPrintable(command.join(u' ') + QStringLiteral(": ") + failure));
            }
            QVERIFY(keys.send(noteOn(2, 61, 70)));
            QTRY_COMPARE(recorder.messages, (std::vector<Fields>{{0x92, 61, 70}}));
            synth.clearReceived();
            output.setStatus(0x93);
            output.setData1(62);
            output.setData2(71);
            output.setCommand(MidiOutput::CommandSend);
            QTRY_COMPARE(synth.received(), (std::vector<QByteArray>{QByteArray("\x93\x3e\x47")}));
        }
    }
}

// Bytes written to the raw device come in from the card's sequencer port, as from a keyboard's
// cable; what is sent to the port can be read back there.
void AlsaBackendTest::a_virmidi_card_is_a_device_like_hardware() {
    const int card = virmidiCard();
    QVERIFY2(card >= 0, "no VirMIDI card: snd-virmidi is not loaded");
    const QByteArray path = QStringLiteral("/dev/snd/midiC%1D0").arg(card).toUtf8();
    const int raw = ::open(path.constData(), O_RDWR | O_NONBLOCK);
    QVERIFY2(raw >= 0, path.constData());
    // The device keeps what comes only once it has been read from: before, the kernel drops it.
    char nothing[1];
    QCOMPARE(::read(raw, nothing, sizeof nothing), ssize_t(-1));
    const QString entry = QStringLiteral("Virtual Raw MIDI %1-0:VirMIDI %1-0").arg(card);
    MidiInput input(m_devices);
    MidiOutput output(m_devices);
    Recorder recorder(input);
    QVERIFY2(open(input, entry), qPrintable(entry));
    QVERIFY(open(output, entry));
    const unsigned char keys[] = {0x90, 0x3C, 0x64, 0x3C, 0x00, 0xB0, 0x07, 0x50};
    QCOMPARE(::write(raw, keys, sizeof keys), ssize_t(sizeof keys));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.messages.size(), std::size_t{3}, 10000);
    QCOMPARE(recorder.messages,
             (std::vector<Fields>{{0x90, 60, 100}, {0x90, 60, 0}, {0xB0, 7, 80}}));

    output.setStatus(0x91);
    output.setData1(64);
    output.setData2(1);
    output.setCommand(MidiOutput::CommandSend);
    QByteArray back;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            char buffer[64];
            const ssize_t n = ::read(raw, buffer, sizeof buffer);
            if (n > 0) {
                back.append(buffer, n);
            }
            return back.size() >= 3;
        }(),
        10000);
    QCOMPARE(back, QByteArray::fromHex("914001"));
    QVERIFY(recorder.errors.empty());
    ::close(raw);
}

void AlsaBackendTest::events_reach_the_input_as_the_input_rule_says_data() {
    QTest::addColumn<int>("rowNumber");
    QTest::addColumn<std::vector<Fields>>("expected");
    QTest::addColumn<int>("malformed");
    QTest::addColumn<int>("exclusive");
    QTest::newRow("messages pass as they came")
        << 0 << std::vector<Fields>{{0x91, 60, 100}, {0xB0, 7, 99}, {0xF8, 0, 0}} << 0 << 0;
    QTest::newRow("values above 127 drop their message whole")
        << 1 << std::vector<Fields>{{0x90, 61, 1}} << 3 << 0;
    // A whole system exclusive is queued in its place; its fields read F0 0 0.
    QTest::newRow("a system exclusive in three pieces is one")
        << 2 << std::vector<Fields>{{0xF0, 0, 0}, {0x90, 62, 2}} << 0 << 1;
    QTest::newRow("a system exclusive cut short by a note is dropped, the note passes")
        << 3 << std::vector<Fields>{{0x90, 63, 3}} << 1 << 0;
    QTest::newRow("a clock between the pieces passes")
        << 4 << std::vector<Fields>{{0xF8, 0, 0}, {0xF0, 0, 0}, {0x90, 64, 4}} << 0 << 1;
}

void AlsaBackendTest::events_reach_the_input_as_the_input_rule_says() {
    QFETCH(int, rowNumber);
    QFETCH(std::vector<Fields>, expected);
    QFETCH(int, malformed);
    QFETCH(int, exclusive);
    AlsaPeer peer(QStringLiteral("velmoro-hostile"));
    QVERIFY(peer.ok());
    MidiInput input(m_devices);
    Recorder recorder(input);
    QVERIFY(open(input, peer.sourceEntry()));
    QByteArray first = QByteArray::fromHex("f0430102");
    QByteArray middle = QByteArray::fromHex("030405");
    QByteArray last = QByteArray::fromHex("06f7");
    std::vector<snd_seq_event_t> events;
    switch (rowNumber) {
        case 0:
            events = {noteOn(1, 60, 100), controller(0, 7, 99), timingClock()};
            break;
        case 1:
            events = {noteOn(0, 200, 1), noteOn(0, 60, 128), controller(0, 7, 300),
                      noteOn(0, 61, 1)};
            break;
        case 2:
            events = {exclusivePiece(first), exclusivePiece(middle), exclusivePiece(last),
                      noteOn(0, 62, 2)};
            break;
        case 3:
            events = {exclusivePiece(first), noteOn(0, 63, 3)};
            break;
        default:
            events = {exclusivePiece(first), timingClock(), exclusivePiece(last), noteOn(0, 64, 4)};
            break;
    }
    for (const snd_seq_event_t& event : events) {
        QVERIFY(peer.send(event));
    }
    QTRY_COMPARE_WITH_TIMEOUT(recorder.messages.size(), expected.size(), 10000);
    QTest::qWait(100);  // anything more would come now
    QCOMPARE(recorder.messages, expected);
    QCOMPARE(input.malformedCount(), std::uint64_t(malformed));
    QCOMPARE(input.exclusiveCount(), std::uint64_t(exclusive));
    if (exclusive > 0) {
        // Its pieces joined, and nothing of what came between them.
        const QByteArray whole = rowNumber == 2 ? first + middle + last : first + last;
        QCOMPARE(recorder.exclusives, std::vector<QByteArray>{whole});
    }
    // One box for what was dropped as not MIDI, none otherwise.
    QCOMPARE(recorder.errors.size(), std::size_t(malformed > 0 ? 1 : 0));
}

// With the input and the output both ours, what passes the thru rules goes out from the MIDI
// thread: the window thread does not run while the messages go through.
void AlsaBackendTest::thru_passes_on_in_the_midi_thread_while_the_window_thread_is_busy() {
    ThruBetweenPeers thru(m_devices);
    QVERIFY(thru.opened());
    std::vector<ReportedError> outputErrors;
    connect(&thru.output, &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
        outputErrors.push_back({code, text});
    });

    std::vector<QByteArray> sent;
    std::vector<QByteArray> passed;
    for (int i = 0; i < 300; ++i) {
        // Notes on channel 2 pass; channel 1's controllers are dropped.
        const QByteArray note = QByteArray::fromHex("91") + char(i % 128) + char(1 + i % 127);
        sent.push_back(note);
        passed.push_back(note);
        if (i % 10 == 0) {
            sent.push_back(QByteArray::fromHex("b00740"));
        }
    }
    QVERIFY(thru.sender.sendBytes(sent));
    // No event loop runs here.
    QElapsedTimer clock;
    clock.start();
    while (thru.receiver.received().size() < passed.size() && clock.elapsed() < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QVERIFY(thru.recorder.messages.empty());  // the window has not run yet
    QCOMPARE(thru.receiver.received(), passed);
    QCoreApplication::processEvents();
    QVERIFY(thru.recorder.errors.empty());
    QVERIFY(outputErrors.empty());
    // The window then sends none of them again (it gets only what it may still show).
    QTest::qWait(300);
    QVERIFY(std::all_of(thru.recorder.routed.begin(), thru.recorder.routed.end(),
                        [](bool r) { return r; }));
    QCOMPARE(thru.receiver.received().size(), passed.size());
}

// Where the system grants it (root in the guest; a member of Debian's audio group) the MIDI
// thread runs first-in first-out at a JACK client's priority, so that what arrives is passed on
// before the window thread and the X server run; where it is refused (the same test run with
// CAP_SYS_NICE dropped and no rtprio limit, VELMORO_EXPECT_REALTIME=0) it runs at normal
// priority and passes everything on all the same.
void AlsaBackendTest::the_midi_thread_runs_first_in_first_out_where_the_system_grants_it() {
    ThruBetweenPeers thru(m_devices);
    QVERIFY(thru.opened());
    const bool granted = realTimeGranted(5);
    const QByteArray expected = qgetenv("VELMORO_EXPECT_REALTIME");
    if (!expected.isEmpty()) {
        QCOMPARE(granted, expected != "0");  // the bed is the one the run asked for
    }
    const std::vector<pid_t> midi = threadsNamed("Velmoro MIDI");
    QCOMPARE(midi.size(), std::size_t{1});
    sched_param parameters{};
    QCOMPARE(sched_getparam(midi.front(), &parameters), 0);
    if (granted) {
        QCOMPARE(sched_getscheduler(midi.front()), SCHED_FIFO);
        QCOMPARE(parameters.sched_priority, 5);
    } else {
        QCOMPARE(sched_getscheduler(midi.front()), SCHED_OTHER);
        QCOMPARE(parameters.sched_priority, 0);
    }

    std::vector<QByteArray> notes(100);
    for (int i = 0; i < 100; ++i) {
        notes[static_cast<std::size_t>(i)] = QByteArray::fromHex("92") + char(i) + char(1 + i);
    }
    QVERIFY(thru.sender.sendBytes(notes));
    QVERIFY(thru.receiver.waitForReceived(notes.size()));
    QCOMPARE(thru.receiver.received(), notes);
}

// A whole system exclusive, in pieces or in one, goes out from the MIDI thread byte for byte in
// its place among the notes; one larger than the output takes is dropped and counted.
void AlsaBackendTest::thru_passes_system_exclusives_on_whole_and_in_order() {
    ThruBetweenPeers thru(m_devices);
    QVERIFY(thru.opened());

    QByteArray gmFirst = QByteArray::fromHex("f07e7f");
    QByteArray gmMiddle = QByteArray::fromHex("0901");
    QByteArray gmLast = QByteArray::fromHex("f7");
    QByteArray shortest = QByteArray::fromHex("f07df7");
    // One byte more than the output takes, in pieces as a device's port gives them.
    QByteArray huge(static_cast<qsizetype>(DefaultMaxExclusiveSize + 1), char(0x11));
    huge[0] = char(0xF0);
    huge[huge.size() - 1] = char(0xF7);
    std::vector<QByteArray> hugePieces;
    for (qsizetype at = 0; at < huge.size(); at += 512) {
        hugePieces.push_back(huge.mid(at, 512));
    }
    std::vector<snd_seq_event_t> events = {noteOn(1, 60, 100),       exclusivePiece(gmFirst),
                                           exclusivePiece(gmMiddle), exclusivePiece(gmLast),
                                           noteOn(1, 61, 100),       exclusivePiece(shortest),
                                           noteOn(1, 62, 100)};
    for (QByteArray& piece : hugePieces) {
        events.push_back(exclusivePiece(piece));
    }
    events.push_back(noteOn(1, 63, 100));
    for (const snd_seq_event_t& event : events) {
        QVERIFY(thru.sender.send(event));
        // A device's pieces come at the wire's pace: the input's pool never runs over.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<QByteArray> passed = {
        QByteArray::fromHex("913c64"), QByteArray::fromHex("f07e7f0901f7"),
        QByteArray::fromHex("913d64"), shortest,
        QByteArray::fromHex("913e64"), QByteArray::fromHex("913f64")};
    thru.receiver.waitForReceived(passed.size());
    QTest::qWait(100);  // anything more would come now
    QCOMPARE(thru.receiver.received(), passed);
    QTRY_COMPARE(thru.input.malformedCount(), std::uint64_t{1});
    QCOMPARE(thru.input.exclusiveCount(), std::uint64_t{0});  // passed on, none queued
}

// What the window thread sends goes through the MIDI thread's ring: a system exclusive of the
// largest size the output takes reaches a device whole, between the notes sent around it.
void AlsaBackendTest::the_window_sends_the_largest_system_exclusive_whole_in_order() {
    const int card = virmidiCard();
    QVERIFY2(card >= 0, "no VirMIDI card: snd-virmidi is not loaded");
    snd_rawmidi_t* raw = nullptr;
    const QByteArray name = QStringLiteral("hw:%1,0").arg(card).toUtf8();
    QCOMPARE(snd_rawmidi_open(&raw, nullptr, name.constData(), SND_RAWMIDI_NONBLOCK), 0);
    // Room for all of it, so that the raw device drops none while the test reads.
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_alloca(&params);
    QCOMPARE(snd_rawmidi_params_current(raw, params), 0);
    QCOMPARE(snd_rawmidi_params_set_buffer_size(raw, params, 4 * DefaultMaxExclusiveSize), 0);
    QCOMPARE(snd_rawmidi_params(raw, params), 0);
    // The device keeps what comes once it has been read from.
    std::array<char, 4096> buffer;
    QVERIFY(snd_rawmidi_read(raw, buffer.data(), buffer.size()) < 0);
    MidiOutput output(m_devices);
    std::vector<ReportedError> errors;
    connect(&output, &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
        errors.push_back({code, text});
    });
    QVERIFY(open(output, QStringLiteral("Virtual Raw MIDI %1-0:VirMIDI %1-0").arg(card)));
    std::vector<std::uint8_t> exclusive(DefaultMaxExclusiveSize);
    for (std::size_t i = 0; i < exclusive.size(); ++i) {
        exclusive[i] = static_cast<std::uint8_t>(i % 128);
    }
    exclusive.front() = 0xF0;
    exclusive.back() = 0xF7;
    const auto note = [&](int key) {
        output.setStatus(0x90);
        output.setData1(static_cast<std::int16_t>(key));
        output.setData2(1);
        output.setCommand(MidiOutput::CommandSend);
    };
    note(60);
    QVERIFY(output.sendExclusive(exclusive));
    note(61);
    QVERIFY(output.sendExclusive(std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
    note(62);
    std::vector<std::uint8_t> tooLarge(DefaultMaxExclusiveSize + 1, 0);
    tooLarge.front() = 0xF0;
    tooLarge.back() = 0xF7;
    QVERIFY(!output.sendExclusive(tooLarge));  // nothing of it is sent

    QByteArray expected = QByteArray::fromHex("903c01");
    expected.append(reinterpret_cast<const char*>(exclusive.data()),
                    static_cast<qsizetype>(exclusive.size()));
    expected.append(QByteArray::fromHex("903d01f07e7f0901f7903e01"));
    QByteArray back;
    QElapsedTimer clock;
    clock.start();
    while (back.size() < expected.size() && clock.elapsed() < 10000) {
        const ssize_t n = snd_rawmidi_read(raw, buffer.data(), buffer.size());
        if (n > 0) {
            back.append(buffer.data(), n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    QCOMPARE(back.size(), expected.size());
    QVERIFY(back == expected);
    QVERIFY(errors.empty());
    snd_rawmidi_close(raw);
}

namespace {

// System exclusive number k of about 64 KiB: its size and its bytes tell it from the others, so
// that one read from the wrong place of the send ring shows.
std::vector<std::uint8_t> markedExclusive(std::size_t k) {
    std::vector<std::uint8_t> bytes(60001 + 263 * k);
    for (std::size_t i = 1; i + 1 < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + k * 13) % 128);
    }
    bytes.front() = 0xF0;
    bytes[1] = static_cast<std::uint8_t>(k);
    bytes.back() = 0xF7;
    return bytes;
}

// The whole system exclusives among the bytes a raw device read, in order.
std::vector<std::vector<std::uint8_t>> exclusivesIn(const QByteArray& bytes) {
    std::vector<std::vector<std::uint8_t>> found;
    qsizetype start = -1;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (byte == 0xF0) {
            start = i;
        } else if (byte == 0xF7 && start >= 0) {
            found.emplace_back(bytes.begin() + start, bytes.begin() + i + 1);
            start = -1;
        }
    }
    return found;
}

}  // namespace

// Twelve system exclusives of about 64 KiB sent at once, three times what the ALSA send ring's
// 256 KiB of bytes hold: the first four arrive whole, the rest that got in whole and in order,
// and the box counts exactly the ones that never came. Then eight more, each once the one before
// has arrived, so that the ring's bytes wrap around its end within a message: each arrives whole.
void AlsaBackendTest::
    exclusives_beyond_the_send_ring_arrive_whole_in_order_and_the_rest_are_counted() {
    const int card = virmidiCard();
    QVERIFY2(card >= 0, "no VirMIDI card: snd-virmidi is not loaded");
    snd_rawmidi_t* raw = nullptr;
    const QByteArray name = QStringLiteral("hw:%1,0").arg(card).toUtf8();
    QCOMPARE(snd_rawmidi_open(&raw, nullptr, name.constData(), SND_RAWMIDI_NONBLOCK), 0);
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_alloca(&params);
    QCOMPARE(snd_rawmidi_params_current(raw, params), 0);
    QCOMPARE(snd_rawmidi_params_set_buffer_size(raw, params, 16 * DefaultMaxExclusiveSize), 0);
    QCOMPARE(snd_rawmidi_params(raw, params), 0);
    std::array<char, 65536> buffer;
    QVERIFY(snd_rawmidi_read(raw, buffer.data(), buffer.size()) < 0);  // it keeps what comes now
    QByteArray back;
    // Reads until count whole exclusives have come, for at most 20 s.
    const auto readUntil = [&](std::size_t count) {
        QElapsedTimer clock;
        clock.start();
        while (exclusivesIn(back).size() < count && clock.elapsed() < 20000) {
            const ssize_t n = snd_rawmidi_read(raw, buffer.data(), buffer.size());
            if (n > 0) {
                back.append(buffer.data(), n);
            } else {
                QTest::qWait(2);
            }
        }
        return exclusivesIn(back);
    };
    MidiOutput output(m_devices);
    std::vector<ReportedError> errors;
    connect(&output, &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
        errors.push_back({code, text});
    });
    QVERIFY(open(output, QStringLiteral("Virtual Raw MIDI %1-0:VirMIDI %1-0").arg(card)));

    constexpr std::size_t AtOnce = 12;
    for (std::size_t k = 0; k < AtOnce; ++k) {
        QVERIFY(output.sendExclusive(markedExclusive(k)));
    }
    // A MIDI thread that drains the ring while the window fills it (a slow sanitizer build, a
    // busy machine) may leave it room for them all: then every one must arrive, and no box.
    const bool overflowed = QTest::qWaitFor([&] { return !errors.empty(); }, 3000);
    std::uint64_t reported = 0;
    if (overflowed) {
        QCOMPARE(errors[0].code, int(MidiPortError::OutputOverflow));
        reported = lostCountIn(errors[0].text);
        QVERIFY2(reported > 0 && reported < AtOnce - 3, qPrintable(errors[0].text));
    } else {
        qInfo("the MIDI thread kept up: the ring never filled, all %zu must arrive", AtOnce);
    }
    const auto arrived = readUntil(AtOnce - reported);
    QCOMPARE(arrived.size(), AtOnce - reported);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        const std::size_t k = arrived[i].size() > 1 ? arrived[i][1] : AtOnce;
        QVERIFY2(k < AtOnce && (i == 0 || k > previous),
                 qPrintable(QStringLiteral("exclusive %1 came as the %2th").arg(k).arg(i)));
        QVERIFY2(arrived[i] == markedExclusive(k),
                 qPrintable(QStringLiteral("exclusive %1 did not arrive as sent").arg(k)));
        QVERIFY2(i >= 4 || k == i, "one of the first four, which the ring holds, is missing");
        previous = k;
    }

    back.clear();
    for (std::size_t k = AtOnce; k < AtOnce + 8; ++k) {
        QVERIFY(output.sendExclusive(markedExclusive(k)));
        const auto one = readUntil(1);
        QCOMPARE(one.size(), std::size_t{1});
        QVERIFY2(one[0] == markedExclusive(k),
                 qPrintable(QStringLiteral("exclusive %1 did not arrive as sent").arg(k)));
        back.clear();
    }
    QCOMPARE(errors.size(), std::size_t{overflowed ? 1U : 0U});
    snd_rawmidi_close(raw);
}

void AlsaBackendTest::a_device_that_quits_gives_one_box_within_a_second_and_another_opens() {
    auto keyboard = std::make_unique<AlsaPeer>(QStringLiteral("velmoro-keyboard"));
    AlsaPeer other(QStringLiteral("velmoro-other"));
    QVERIFY(keyboard->ok() && other.ok());
    MidiInput input(m_devices);
    Recorder recorder(input);
    QVERIFY(open(input, keyboard->sourceEntry()));
    QVERIFY(keyboard->send(noteOn(0, 60, 100)));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.messages.size(), std::size_t{1}, 10000);

    QElapsedTimer clock;
    clock.start();
    keyboard.reset();  // unplugged
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.errors.empty(), 3000);
    const qint64 took = clock.elapsed();
    qInfo("the box came %lld ms after the client quit", static_cast<long long>(took));
    QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    QTest::qWait(500);  // no second box comes
    QCOMPARE(recorder.errors.size(), std::size_t{1});
    QCOMPARE(recorder.errors[0].code, int(MidiPortError::DeviceFailed));
    QVERIFY2(recorder.errors[0].text.contains(QStringLiteral("velmoro-keyboard:out")),
             qPrintable(recorder.errors[0].text));

    // MIDI Setup's way: close, choose another, open, start.
    input.setCommand(MidiInput::CommandStop);
    input.setCommand(MidiInput::CommandClose);
    QVERIFY(open(input, other.sourceEntry()));
    QVERIFY(other.send(controller(0, 7, 99)));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.messages.size(), std::size_t{2}, 10000);
    QCOMPARE(recorder.messages.back(), (Fields{0xB0, 7, 99}));
    QCOMPARE(recorder.errors.size(), std::size_t{1});
}

void AlsaBackendTest::an_output_whose_device_quits_says_so_once() {
    auto synth = std::make_unique<AlsaPeer>(QStringLiteral("velmoro-synth"));
    QVERIFY(synth->ok());
    MidiOutput output(m_devices);
    std::vector<ReportedError> errors;
    connect(&output, &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
        errors.push_back({code, text});
    });
    QVERIFY(open(output, synth->destinationEntry()));
    synth.reset();
    // Told at once, before anything is sent to it.
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), std::size_t{1}, 1000);
    for (int i = 0; i < 3; ++i) {
        output.setStatus(0x90);
        output.setData1(60);
        output.setData2(100);
        output.setCommand(MidiOutput::CommandSend);
    }
    QTest::qWait(100);
    QCOMPARE(errors.size(), std::size_t{1});
    QCOMPARE(errors[0].code, int(MidiPortError::DeviceFailed));
    QVERIFY2(errors[0].text.contains(QStringLiteral("velmoro-synth:in")),
             qPrintable(errors[0].text));
}

// The MIDI thread is held up while a flood comes: the kernel's queue for our client runs over,
// and the loss is counted, not passed over.
void AlsaBackendTest::an_input_overrun_is_reported_with_its_count() {
    auto backend = AlsaBackend::create(ClientName + QStringLiteral("-overrun"));
    QVERIFY(backend);
    AlsaPeer flood(QStringLiteral("velmoro-flood"));
    QVERIFY(flood.ok());
    StallingSink sink;
    QString error;
    const auto input =
        backend->openInput({flood.sourceEntry(), flood.sourceEntry().toUtf8()}, &sink, &error);
    QVERIFY2(input, qPrintable(error));
    constexpr int Flood = 3000;
    int accepted = 0;
    for (int i = 0; i < Flood; ++i) {
        accepted += flood.send(noteOn(1, (i >> 7) & 0x7F, i & 0x7F)) ? 1 : 0;
    }
    // The queue overflowed while the MIDI thread was held up by the first message, or before it
    // read any: then the kernel dropped it whole and nothing is received.
    sink.released = true;
    QTRY_VERIFY_WITH_TIMEOUT(sink.lostCount.load() > 0, 5000);
    QTest::qWait(200);
    const std::uint64_t received = sink.count.load();
    const std::uint64_t lost = sink.lostCount.load();
    qInfo("flood: %d sent, %d taken by the kernel, %llu received, %llu reported lost", Flood,
          accepted, static_cast<unsigned long long>(received),
          static_cast<unsigned long long>(lost));
    // The kernel dropped a full queue and told the sender of the rest: nothing went unsaid.
    QVERIFY(received < std::uint64_t(accepted));
    QVERIFY2(lost > 0 && received + lost >= std::uint64_t(accepted) - 1 &&
                 received + lost <= std::uint64_t(accepted) + 1,
             "the count is not what the kernel dropped");
}

// The receiver stops reading; the kernel refuses what its pool has no room for. Nothing is
// waited for, and the loss is reported once with its count.
void AlsaBackendTest::a_refused_output_is_reported_with_its_count() {
    constexpr int Pool = 50;
    AlsaPeer stalled(QStringLiteral("velmoro-stalled"), Pool);
    QVERIFY(stalled.ok());
    stalled.stopReading();
    MidiOutput output(m_devices);
    std::vector<ReportedError> errors;
    connect(&output, &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
        errors.push_back({code, text});
    });
    QVERIFY(open(output, stalled.destinationEntry()));
    constexpr int Burst = 2000;
    for (int i = 0; i < Burst; ++i) {
        output.setStatus(0x90);
        output.setData1(static_cast<std::int16_t>((i >> 7) & 0x7F));
        output.setData2(static_cast<std::int16_t>(i & 0x7F));
        output.setCommand(MidiOutput::CommandSend);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!errors.empty(), 5000);
    QTest::qWait(2 * MidiOutput::QuietAfterLoss.count());  // no second report comes
    QCOMPARE(errors.size(), std::size_t{1});
    QCOMPARE(errors[0].code, int(MidiPortError::OutputOverflow));
    const auto reported = QRegularExpression(QStringLiteral("^(\\d+) MIDI messages"))
                              .match(errors[0].text)
                              .captured(1)
                              .toInt();
    qInfo("%s", qPrintable(errors[0].text));
    QVERIFY2(reported >= Burst - 4 * Pool && reported < Burst, qPrintable(errors[0].text));
}

QTEST_GUILESS_MAIN(AlsaBackendTest)
#include "tst_alsa_backend.moc"
