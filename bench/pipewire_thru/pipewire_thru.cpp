// MIDI thru through Velmoro's PipeWire node beside a direct link, in one run on the PipeWire
// that runs (XDG_RUNTIME_DIR finds it), at clock.force-quantum 256.
//
// Peer nodes of the tests (VELMORO_PIPEWIRE_PEER): one sends a note a quantum at a random
// offset; a second receives it over a direct pw-link, a third through Velmoro's node, whose
// input and output are open with thru in the process callback. The peers say the driver's
// position at which each note left and arrived, so both paths are timed in frames, on every
// note, on the same clock. Velmoro adds nothing when both take the same number of quanta and the
// offset in the quantum is kept.
//
// Then key-to-sound through the built-in synthesizer playing in the node: the sender's notes go
// through Velmoro's input to the synthesizer, and a peer recording the node's "synth left" says
// where it first hears each one, in frames from the start of the quantum the note left in.
//
// First of all, a flood: numbered note-ons, 64 a quantum, through Velmoro's thru from one peer to
// another, the program's CPU time per million messages passed, beside the same through
// PipeWire's JACK (this program run again under pw-jack with --flood-jack, on the JACK backend;
// VELMORO_PW_JACK names another launcher, one that puts the running PipeWire's libjack in front).
#include "BenchReport.h"
#include "Percentiles.h"
#include "PipeWirePeer.h"
#include "PortTesting.h"
#include "TestSynthesizer.h"
#include "backends/jack/JackBackend.h"
#include "backends/pipewire/PipeWireBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "synth/FluidSynthBackend.h"

#include <pipewire/pipewire.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int Quantum = 256;

/// A peer node in timing mode: when its events left and when they came back.
class TimedPeer {
public:
    explicit TimedPeer(const QString& name) : m_name(name) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(qEnvironmentVariable("VELMORO_PIPEWIRE_PEER"),
                        {name, QStringLiteral("auto"), QStringLiteral("timing")});
    }
    ~TimedPeer() {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    bool ready() {
        return waitFor([this] { return m_ready; });
    }
    QByteArray port(const char* which) const {
        return (m_name + QLatin1Char(':') + which).toUtf8();
    }
    void sendAt(int offset, const QByteArray& hex) {
        m_process.write("sendat " + QByteArray::number(offset) + ' ' + hex + '\n');
    }
    /// Where the driver was when the last note left, and when the last one arrived.
    std::optional<qint64> sent() {
        readLines();
        return m_sent;
    }
    std::optional<qint64> received() {
        readLines();
        return m_received;
    }
    void forget() {
        readLines();
        m_sent.reset();
        m_received.reset();
    }
    void readLines() {
        while (m_process.canReadLine() || m_process.waitForReadyRead(0)) {
            if (!m_process.canReadLine()) {
                break;
            }
            // "ready", "sent POS" or "recv HEX POS": the position is the last word.
            const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
            m_ready = m_ready || words[0] == "ready";
            std::optional<qint64>* position = words[0] == "sent"   ? &m_sent
                                              : words[0] == "recv" ? &m_received
                                                                   : nullptr;
            if (position && words.size() > 1) {
                *position = words.back().toLongLong();
            }
        }
    }
    template <typename Done>
    bool waitFor(Done done, int timeoutMs = 5000) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < timeoutMs) {
            m_process.waitForReadyRead(5);
            readLines();
            QCoreApplication::processEvents();
        }
        return done();
    }

private:
    QString m_name;
    QProcess m_process;
    bool m_ready = false;
    std::optional<qint64> m_sent;
    std::optional<qint64> m_received;
};

/// Frames from the start of a note's quantum to its sound, for notes at random offsets, through
/// the synthesizer playing in a node of its own name; in *afterNote, from the note's own offset
/// (the synthesizer starts a note at the block of 64 frames that holds it, so it may be less).
std::vector<double> keyToSound(int notes, int* lost, std::vector<double>* afterNote) {
    PipeWirePeer sender(QStringLiteral("velmoro-bench-keys"), {}, QStringLiteral("timing"));
    PipeWirePeer recorder(QStringLiteral("velmoro-bench-ears"), {}, QStringLiteral("record"));
    std::vector<double> frames;
    if (!sender.start() || !recorder.start()) {
        return frames;
    }
    auto pipewire = PipeWireBackend::createLookingForServer(QStringLiteral("Velmoro"));
    FluidSynthBackend::Options options = testSynthesizerOptions();
    options.host = pipewire;
    auto synthesizer = std::make_shared<FluidSynthBackend>(options);
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(pipewire);
    devices->setDefaultOutput(synthesizer);
    MidiOutput out(devices);
    MidiInput in(devices);
    QObject::connect(&in, &MidiInput::MessagesWaiting, [&] {
        while (in.QueuedCount() > 0) {
            in.setCommand(MidiInput::CommandDrop);
        }
    });
    out.setDeviceIndex(MidiOutput::DefaultDevice);
    out.setCommand(MidiOutput::CommandOpen);
    QProcess link;
    link.start(QStringLiteral("pw-link"),
               {QStringLiteral("Velmoro:synth left"), recorder.name() + QStringLiteral(":record")});
    link.waitForFinished(10000);
    in.DeviceCount();
    in.setDeviceIndex(deviceIndex(devices->inputs(), sender.sendPort(), &MidiDevice::portName));
    in.setCommand(MidiInput::CommandOpen);
    in.setCommand(MidiInput::CommandStart);
    in.publishThruRules({true, 15, true});
    QThread::msleep(2000);  // the SoundFont loads
    QRandomGenerator random(64);
    for (int i = 0; i < notes; ++i) {
        const int offset = static_cast<int>(random.bounded(Quantum));
        if (!recorder.arm() || !sender.sendAt(offset, {"903c64"})) {
            ++*lost;
            continue;
        }
        QElapsedTimer clock;
        clock.start();
        while ((!recorder.onset() || !sender.sent()) && clock.elapsed() < 3000) {
            QCoreApplication::processEvents();
            QThread::msleep(1);
        }
        if (!recorder.onset() || !sender.sent()) {
            ++*lost;
        } else {
            frames.push_back(double(*recorder.onset() - (*sender.sent() - offset)));
            afterNote->push_back(double(*recorder.onset() - *sender.sent()));
        }
        sender.send({"803c00", "ff"});
    }
    return frames;
}

double cpuMilliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Flood {
    qint64 passed = 0;
    double cpuPerMillion = 0;  // ms
};

/// A flood through thru on the backend given, from one peer to another.
Flood flood(std::shared_ptr<MidiBackend> backend, int quanta) {
    constexpr int PerQuantum = 64;
    PipeWirePeer sender(QStringLiteral("velmoro-flood-sender"));
    PipeWirePeer receiver(QStringLiteral("velmoro-flood-receiver"));
    Flood result;
    if (!sender.start() || !receiver.start()) {
        return result;
    }
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(std::move(backend));
    MidiOutput out(devices);
    MidiInput in(devices);
    QObject::connect(&in, &MidiInput::MessagesWaiting, [&] {
        while (in.QueuedCount() > 0) {
            in.setCommand(MidiInput::CommandDrop);
        }
    });
    out.DeviceCount();
    out.setDeviceIndex(
        deviceIndex(devices->outputs(), receiver.receivePort(), &MidiDevice::portName));
    out.setCommand(MidiOutput::CommandOpen);
    in.DeviceCount();
    in.setDeviceIndex(deviceIndex(devices->inputs(), sender.sendPort(), &MidiDevice::portName));
    in.setCommand(MidiInput::CommandOpen);
    in.setCommand(MidiInput::CommandStart);
    in.publishThruRules({true, 15, true});
    if (in.PortHandle() <= 0 || out.PortHandle() <= 0) {
        return result;
    }
    for (int i = 0; i < 50 && receiver.received().isEmpty(); ++i) {
        sender.send({"f8"});
        QTest::qWait(100);
    }
    receiver.startCounting();
    const double before = cpuMilliseconds();
    // Thru runs in the node's cycle; the window thread looks at what it passed on once the
    // flood has gone.
    sender.flood(PerQuantum, quanta);
    QTest::qWait(500);
    const double used = cpuMilliseconds() - before;
    result.passed = receiver.counted();
    if (result.passed > 0) {
        result.cpuPerMillion = used * 1e6 / double(result.passed);
    }
    return result;
}

int run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return process.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int messages = 300;
    const QStringList arguments = app.arguments();
    constexpr int FloodQuanta = 3125;  // 200,000 messages
    if (arguments.contains(QStringLiteral("--flood-jack"))) {
        // Run under pw-jack by the run that measures natively: the same flood on the JACK backend.
        auto jack = JackBackend::create(QStringLiteral("Velmoro"));
        if (!jack || !JackBackend::libraryIsPipeWire()) {
            std::fprintf(stderr, "--flood-jack runs under pw-jack\n");
            return 1;
        }
        const Flood result = flood(jack, FloodQuanta);
        std::printf("flood %lld %.1f\n", static_cast<long long>(result.passed),
                    result.cpuPerMillion);
        return 0;
    }
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--messages"));
        at > 0 && at + 1 < arguments.size()) {
        messages = arguments[at + 1].toInt();
    }
    const QString forced = QString::number(Quantum);
    run(QStringLiteral("pw-metadata"),
        {QStringLiteral("-n"), QStringLiteral("settings"), QStringLiteral("0"),
         QStringLiteral("clock.force-quantum"), forced});
    QThread::msleep(300);

    // First, while no other node of ours runs: a flood natively, then the same through
    // PipeWire's JACK.
    const Flood native =
        flood(PipeWireBackend::createLookingForServer(QStringLiteral("Velmoro")), FloodQuanta);
    QProcess underJack;
    underJack.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList launcher = qEnvironmentVariable("VELMORO_PW_JACK", QStringLiteral("pw-jack"))
                               .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    launcher << QCoreApplication::applicationFilePath() << QStringLiteral("--flood-jack");
    underJack.start(launcher.takeFirst(), launcher);
    underJack.waitForFinished(600000);
    const QList<QByteArray> jackWords = underJack.readAllStandardOutput().trimmed().split(' ');
    const bool jackRan = jackWords.size() == 3 && jackWords[0] == "flood";
    const double jackCpu = jackRan ? jackWords[2].toDouble() : 0;
    BenchReport floodReport("pipewire_flood");
    floodReport.text("pipewire", pw_get_library_version())
        .count("sent", qint64{FloodQuanta} * 64)
        .count("passed", native.passed)
        .number("cpu_ms_per_million", native.cpuPerMillion, 1)
        .count("pw_jack_passed", jackRan ? jackWords[1].toLongLong() : 0)
        .number("pw_jack_cpu_ms_per_million", jackCpu, 1)
        .number("ratio", jackCpu > 0 ? native.cpuPerMillion / jackCpu : 0, 2)
        .goal("no_loss", native.passed == qint64{FloodQuanta} * 64);
    floodReport.print();

    TimedPeer sender(QStringLiteral("velmoro-bench-sender"));
    TimedPeer direct(QStringLiteral("velmoro-bench-direct"));
    TimedPeer via(QStringLiteral("velmoro-bench-via"));
    if (!sender.ready() || !direct.ready() || !via.ready()) {
        std::fprintf(stderr,
                     "the peers did not start (VELMORO_PIPEWIRE_PEER, a running PipeWire)\n");
        return 1;
    }
    run(QStringLiteral("pw-link"),
        {QString::fromUtf8(sender.port("send")), QString::fromUtf8(direct.port("receive"))});
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(PipeWireBackend::createLookingForServer(QStringLiteral("Velmoro")));
    MidiInput in(devices);
    MidiOutput out(devices);
    QObject::connect(&in, &MidiInput::MessagesWaiting, [&] {
        while (in.QueuedCount() > 0) {
            in.setCommand(MidiInput::CommandDrop);
        }
    });
    out.DeviceCount();
    out.setDeviceIndex(deviceIndex(devices->outputs(), via.port("receive"), &MidiDevice::portName));
    out.setCommand(MidiOutput::CommandOpen);
    in.DeviceCount();
    in.setDeviceIndex(deviceIndex(devices->inputs(), sender.port("send"), &MidiDevice::portName));
    in.setCommand(MidiInput::CommandOpen);
    in.setCommand(MidiInput::CommandStart);
    in.publishThruRules({true, 15, true});
    if (in.PortHandle() <= 0 || out.PortHandle() <= 0) {
        std::fprintf(stderr, "Velmoro's node could not open the peers' ports\n");
        return 1;
    }
    const auto bothBack = [&] {
        via.readLines();
        return direct.received().has_value() && via.received().has_value();
    };
    // New links may carry nothing in their first quanta.
    bool passed = false;
    for (int i = 0; i < 50 && !passed; ++i) {
        for (TimedPeer* peer : {&sender, &direct, &via}) {
            peer->forget();
        }
        sender.sendAt(0, "f8");
        passed = direct.waitFor(bothBack, 200);
    }
    if (!passed) {
        std::fprintf(stderr, "nothing passed the direct link and Velmoro\n");
        return 1;
    }

    QRandomGenerator random(256);
    std::vector<double> directFrames, viaFrames, added;
    int offsetsKept = 0;
    int lost = 0;
    for (int i = 0; i < messages; ++i) {
        const int offset = static_cast<int>(random.bounded(Quantum));
        const QByteArray note = QByteArray("91") + QByteArray::number(0x30 + i % 32, 16) + "64";
        for (TimedPeer* peer : {&sender, &direct, &via}) {
            peer->forget();
        }
        sender.sendAt(offset, note);
        if (!direct.waitFor([&] { return bothBack() && sender.sent().has_value(); })) {
            ++lost;
            continue;
        }
        const qint64 left = *sender.sent();
        const qint64 d = *direct.received() - left;
        const qint64 v = *via.received() - left;
        directFrames.push_back(double(d));
        viaFrames.push_back(double(v));
        added.push_back(double(v - d) / Quantum);
        if (v % Quantum == 0 && d % Quantum == 0) {
            ++offsetsKept;
        }
    }
    run(QStringLiteral("pw-metadata"),
        {QStringLiteral("-n"), QStringLiteral("settings"), QStringLiteral("0"),
         QStringLiteral("clock.force-quantum"), QStringLiteral("0")});

    const double addedQuanta = median(added);
    BenchReport report("pipewire_thru");
    report.text("pipewire", pw_get_library_version())
        .count("quantum", Quantum)
        .count("messages", static_cast<int>(directFrames.size()))
        .count("lost", lost)
        .number("direct_quanta", median(directFrames) / Quantum, 2)
        .number("direct_frames", median(directFrames), 0)
        .number("velmoro_quanta", median(viaFrames) / Quantum, 2)
        .number("velmoro_frames", median(viaFrames), 0)
        .number("added_quanta", addedQuanta, 2)
        .number("added_quanta_max", percentile(added, 1.0), 2)
        .count("offsets_kept", offsetsKept)
        .goal("added", lost == 0 && !added.empty() && percentile(added, 1.0) == 0);
    report.print();

    // Key-to-sound in the node, at the same quantum.
    run(QStringLiteral("pw-metadata"),
        {QStringLiteral("-n"), QStringLiteral("settings"), QStringLiteral("0"),
         QStringLiteral("clock.force-quantum"), forced});
    int synthLost = 0;
    std::vector<double> afterNote;
    const std::vector<double> sound =
        keyToSound(std::max(messages / 10, 10), &synthLost, &afterNote);
    run(QStringLiteral("pw-metadata"),
        {QStringLiteral("-n"), QStringLiteral("settings"), QStringLiteral("0"),
         QStringLiteral("clock.force-quantum"), QStringLiteral("0")});
    BenchReport synth("pipewire_synth");
    synth.text("pipewire", pw_get_library_version())
        .count("quantum", Quantum)
        .count("notes", static_cast<int>(sound.size()))
        .count("lost", synthLost)
        .number("key_to_sound_frames", median(sound), 0)
        .number("key_to_sound_frames_max", percentile(sound, 1.0), 0)
        .number("key_to_sound_ms", median(sound) / 48.0, 2)
        .number("after_note_frames", median(afterNote), 0)
        .goal("own_quantum", synthLost == 0 && !sound.empty() && percentile(sound, 1.0) < Quantum);
    synth.print();

    return 0;
}
