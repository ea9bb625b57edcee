// MIDI thru latency and throughput, each side by side with the path it adds to.
//
// In process: loopback devices. A thread of its own stands in for the backend's receive thread
// and injects; the time runs until the bytes reach the output backend. The floor is the bare hop
// from that thread to the window thread (one posted call per message) and straight into an
// output backend. Then sustained throughput: messages offered at a fixed rate, with the number
// lost, and flat out.
//
// Through JACK (a server of its own, dummy driver, period 256 at 48 kHz, unless
// JACK_DEFAULT_SERVER names one that runs): the exact libjack peer sends one note per cycle at a
// random frame of the period; Velmoro passes it through to a second peer, and a third peer wired
// straight to the sender receives the same note, so both paths are timed, in frames, on every
// message. The peer program is VELMORO_EXACT_PEER, or the one the test bed builds.
#include "BenchApplication.h"
#include "BenchReport.h"
#include "ExactJackPeer.h"
#include "ExactPeerProgram.h"
#include "NumberedMessages.h"
#include "Percentiles.h"
#include "PortTesting.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "devices/SystemDevices.h"
#include "frmMain.h"
#include "loopback/LoopbackBackend.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"
#include "setup/MIDISetupForm.h"

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void waitUntil(Clock::time_point when) {
    while (Clock::now() < when) {
        // Busy: a sleep would add the scheduler's lateness to the offered rate.
    }
}

// Numbered messages pass on unchanged on channels 2 to 16 (channel 1 is the selected one).
constexpr auto Channels = NumberedChannels::TwoToSixteen;

std::unique_ptr<frmMain> loadWindow(std::shared_ptr<MidiDeviceRegistry> devices) {
    auto window = std::make_unique<frmMain>(std::move(devices));
    window->setEndProgram([] {});
    frmMain* w = window.get();
    QTimer::singleShot(0, w, [w] { w->setupForm()->CmdOk->click(); });
    window->Form_Load();
    window->show();
    QCoreApplication::processEvents();
    return window;
}

// ---- in process -----------------------------------------------------------------------------

struct InProcess {
    Summary thru, floor;
    double offeredRate = 0, sustainedRate = 0, flatOutRate = 0;
    std::uint64_t sustainedLost = 0, flatOutLost = 0, sustainedPassed = 0;
};

// The floor: from the sending thread, one posted call per message to the window thread, which
// sends it straight to an output backend.
class Hop : public QObject {
public:
    explicit Hop(MidiOutputConnection& out) : m_out(out) {}
    void post(std::array<std::uint8_t, 3> bytes) {
        QMetaObject::invokeMethod(
            this,
            [this, bytes] {
                QString error;
                m_out.send(bytes, 0, &error);
            },
            Qt::QueuedConnection);
    }

private:
    MidiOutputConnection& m_out;
};

InProcess measureInProcess() {
    InProcess result;
    auto loopback = std::make_shared<LoopbackBackend>();
    auto output = loopback->addOutput(QStringLiteral("A"));
    auto input = loopback->addInput(QStringLiteral("C"));
    auto floorOutput = loopback->addOutput(QStringLiteral("floor"));
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(loopback);
    auto window = loadWindow(devices);
    std::uint64_t lost = 0;
    window->setShowMessage([&](const QString& text) { lost += lostCountIn(text); });
    QString error;
    auto floorConnection =
        loopback->openOutput({QStringLiteral("floor"), QByteArrayLiteral("floor")}, &error);
    Hop hop(*floorConnection);

    // Latency: messages a little apart, so that each one finds the window thread waiting, the
    // two paths taking turns in blocks so that both see the same machine.
    constexpr std::uint32_t PerBlock = 2000;
    constexpr int Blocks = 10;
    constexpr auto Gap = std::chrono::microseconds(50);
    std::vector<Clock::time_point> sentAt(PerBlock);
    std::vector<double> thruLatency, floorLatency;
    std::atomic<std::uint32_t> arrived{0};
    auto record = [&](std::vector<double>& into) {
        return [&, target = &into](const LoopbackMessage& m) {
            const auto now = Clock::now();
            const std::uint32_t number = numberOf(m.bytes[0], m.bytes[1], m.bytes[2], Channels);
            target->push_back(micros(now - sentAt[number % PerBlock]));
            arrived.fetch_add(1, std::memory_order_relaxed);
        };
    };
    output->setObserver(record(thruLatency));
    floorOutput->setObserver(record(floorLatency));
    for (int block = 0; block < 2 * Blocks; ++block) {
        const bool thru = block % 2 == 0;
        arrived.store(0);
        std::thread device([&] {
            auto next = Clock::now();
            for (std::uint32_t i = 0; i < PerBlock; ++i) {
                next += Gap;
                waitUntil(next);
                const auto bytes = numbered(i, Channels);
                sentAt[i] = Clock::now();
                if (thru) {
                    input->inject(bytes);
                } else {
                    hop.post(bytes);
                }
            }
        });
        spinUntil([&] { return arrived.load() == PerBlock; }, 30000);
        device.join();
    }
    result.thru = summarise(thruLatency);
    result.floor = summarise(floorLatency);

    // Throughput: offered at a fixed rate for two seconds, then flat out.
    auto throughput = [&](double rate, std::uint32_t count, std::uint64_t* lostOut) {
        std::atomic<std::uint32_t> passed{0};
        output->setObserver(
            [&](const LoopbackMessage&) { passed.fetch_add(1, std::memory_order_relaxed); });
        lost = 0;
        const auto start = Clock::now();
        std::atomic<bool> done{false};
        std::thread device([&] {
            const auto interval = rate > 0 ? std::chrono::duration<double>(1.0 / rate)
                                           : std::chrono::duration<double>(0);
            for (std::uint32_t i = 0; i < count; ++i) {
                if (rate > 0) {
                    waitUntil(start + std::chrono::duration_cast<Clock::duration>(interval * i));
                }
                const auto bytes = numbered(i, Channels);
                input->inject(bytes);
            }
            done.store(true);
        });
        spinUntil([&] { return done.load() && passed.load() + lost == count; }, 60000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        device.join();
        *lostOut = lost;
        return passed.load() / seconds;
    };
    result.offeredRate = 250000;
    result.sustainedRate = throughput(result.offeredRate, 500000, &result.sustainedLost);
    result.sustainedPassed = 500000 - result.sustainedLost;
    result.flatOutRate = throughput(0, 2000000, &result.flatOutLost);
    output->setObserver({});
    floorOutput->setObserver({});
    window->shutdown();
    return result;
}

// ---- through JACK ---------------------------------------------------------------------------

struct ThroughJack {
    bool ran = false;
    QString why;
    Summary thru, direct, added;  // frames
    std::size_t messages = 0, lost = 0, repeated = 0;
    quint32 period = 0, rate = 0;
};

ThroughJack measureThroughJack(const QString& peerProgram) {
    ThroughJack result;
    QProcess jackd;
    if (!JackBackend::create(QStringLiteral("velmoro-bench-probe"))) {
        const QString server =
            QStringLiteral("velmoro-bench-%1").arg(QCoreApplication::applicationPid());
        qputenv("JACK_DEFAULT_SERVER", server.toUtf8());
        qputenv("JACK_NO_AUDIO_RESERVATION", "1");
        jackd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        jackd.start(QStringLiteral("jackd"),
                    {QStringLiteral("--no-realtime"), QStringLiteral("-n"), server,
                     QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                     QStringLiteral("48000"), QStringLiteral("-p"), QStringLiteral("256")});
        QProcess wait;
        wait.start(QStringLiteral("jack_wait"),
                   {QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("15")});
        if (!jackd.waitForStarted(5000) || !wait.waitForFinished(20000) || wait.exitCode() != 0) {
            result.why = QStringLiteral("no JACK server could be started");
            return result;
        }
    }

    {
        ExactJackPeer sender(QStringLiteral("bench-sender"), peerProgram);
        ExactJackPeer thru(QStringLiteral("bench-thru"), peerProgram);
        ExactJackPeer direct(QStringLiteral("bench-direct"), peerProgram);
        if (!sender.start() || !thru.start() || !direct.start() ||
            !sender.connectOut(direct.inputPort())) {
            result.why = QStringLiteral("the exact peer did not start: ") + sender.lastError() +
                         thru.lastError() + direct.lastError();
            return result;
        }
        result.period = sender.bufferSize();
        result.rate = sender.sampleRate();

        auto devices = createSystemDevices(QStringLiteral("Velmoro"));
        auto window = loadWindow(devices);
        window->setShowMessage(
            [](const QString& text) { std::fprintf(stderr, "Velmoro: %s\n", qPrintable(text)); });
        // Whatever the setup dialog opened first, the bench wants these two: input first and
        // output second, as the setup dialog's "Ok" does.
        MidiInput& in = *window->MIDIInput1;
        MidiOutput& out = *window->MIDIOutput1;
        in.setCommand(MidiInput::CommandStop);
        in.setCommand(MidiInput::CommandClose);
        out.setCommand(MidiOutput::CommandClose);
        in.DeviceCount();
        out.DeviceCount();
        // Not found is -1, which for the output would be the system default: never opened.
        const std::int16_t inIndex =
            deviceIndex(devices->inputs(), sender.outputPort(), &MidiDevice::portName);
        const std::int16_t outIndex =
            deviceIndex(devices->outputs(), thru.inputPort(), &MidiDevice::portName);
        if (inIndex < 0 || outIndex < 0) {
            result.why = QStringLiteral("the bench's peer ports were not found");
            return result;
        }
        in.setDeviceIndex(inIndex);
        in.setCommand(MidiInput::CommandOpen);
        in.setCommand(MidiInput::CommandStart);
        out.setDeviceIndex(outIndex);
        out.setCommand(MidiOutput::CommandOpen);
        if (in.PortHandle() == 0 || out.PortHandle() == 0) {
            result.why = QStringLiteral("the bench's peer ports did not open");
            return result;
        }
        spinUntil([] { return false; }, 300);  // connections settle
        thru.clearReceived();
        direct.clearReceived();

        constexpr std::uint32_t Count = 500;
        std::mt19937 random(7);
        std::uniform_int_distribution<quint32> offset(0, result.period - 1);
        std::vector<std::vector<ExactJackPeer::TimedEvent>> cycles;
        std::vector<quint32> offsets;
        for (std::uint32_t i = 0; i < Count; ++i) {
            const auto bytes = numbered(i, Channels);
            offsets.push_back(offset(random));
            cycles.push_back(
                {{offsets.back(), QByteArray(reinterpret_cast<const char*>(bytes.data()), 3)}});
        }
        // Handed over in parts, so that the window thread runs between them as in real use.
        std::vector<quint32> sentAt;
        for (std::size_t from = 0; from < cycles.size(); from += 50) {
            const std::vector<std::vector<ExactJackPeer::TimedEvent>> part(
                cycles.begin() + static_cast<std::ptrdiff_t>(from),
                cycles.begin() + static_cast<std::ptrdiff_t>(std::min(cycles.size(), from + 50)));
            for (quint32 frame : sender.sendCycles(part)) {
                sentAt.push_back(frame);
            }
            spinUntil([] { return false; }, 5);
        }
        spinUntil([&] { return thru.received().size() >= Count; }, 10000);
        spinUntil([] { return false; }, 200);
        window->shutdown();

        auto frames = [&](ExactJackPeer& peer, std::vector<std::optional<double>>& at) {
            std::vector<double> latencies;
            at.assign(Count, std::nullopt);
            for (const auto& arrival : peer.received()) {
                if (arrival.bytes.size() != 3) {
                    continue;
                }
                const auto* bytes =
                    reinterpret_cast<const std::uint8_t*>(arrival.bytes.constData());
                const std::uint32_t number = numberOf(bytes[0], bytes[1], bytes[2], Channels);
                if (number >= Count || number >= sentAt.size()) {
                    continue;
                }
                const double latency =
                    static_cast<double>(arrival.absFrame - (sentAt[number] + offsets[number]));
                if (at[number]) {
                    ++result.repeated;
                    continue;
                }
                at[number] = latency;
                latencies.push_back(latency);
            }
            return latencies;
        };
        std::vector<std::optional<double>> thruAt, directAt;
        result.thru = summarise(frames(thru, thruAt));
        const std::size_t thruRepeated = result.repeated;
        result.direct = summarise(frames(direct, directAt));
        result.repeated = thruRepeated;
        std::vector<double> added;
        for (std::uint32_t i = 0; i < Count; ++i) {
            if (thruAt[i] && directAt[i]) {
                added.push_back(*thruAt[i] - *directAt[i]);
            } else if (!thruAt[i]) {
                ++result.lost;
            }
        }
        result.added = summarise(added);
        result.messages = Count;
        result.ran = true;
    }
    if (jackd.state() != QProcess::NotRunning) {
        jackd.terminate();
        jackd.waitForFinished(5000);
    }
    return result;
}

/// One line of a summary: its middle, 99th percentile and largest, with decimals places.
void printSummary(const char* label, const Summary& summary, int decimals) {
    std::printf("  %-8s p50 %8.*f  p99 %8.*f  max %8.*f\n", label, decimals, summary.p50, decimals,
                summary.p99, decimals, summary.max);
}

}  // namespace

int main(int argc, char* argv[]) {
    prepareApplication();
    QApplication app(argc, argv);

    const InProcess local = measureInProcess();
    const ThroughJack jack = measureThroughJack(exactPeerProgram(argv[0]));

    const double localRatio = local.thru.p99 / local.floor.p99;
    const bool localLatencyMet = localRatio <= 1.5;
    const bool throughputMet = local.sustainedRate >= 200000 && local.sustainedLost == 0;
    // Through JACK has no goal to meet when it could not run.
    const std::optional<bool> jackMet =
        jack.ran ? std::optional(jack.added.p99 <= 0 && jack.lost == 0 && jack.repeated == 0)
                 : std::nullopt;

    std::printf("in process, latency in microseconds (%d messages each path, 50 us apart):\n",
                20000);
    printSummary("thru", local.thru, 1);
    printSummary("floor", local.floor, 1);
    std::printf("  sustained: %.0f msg/s offered, %.0f msg/s passed, %llu lost\n",
                local.offeredRate, local.sustainedRate,
                static_cast<unsigned long long>(local.sustainedLost));
    std::printf("  flat out: %.0f msg/s passed, %llu lost and reported\n", local.flatOutRate,
                static_cast<unsigned long long>(local.flatOutLost));
    if (jack.ran) {
        std::printf("through JACK (dummy, period %u at %u Hz), latency in frames, %zu messages:\n",
                    jack.period, jack.rate, jack.messages);
        printSummary("thru", jack.thru, 0);
        printSummary("direct", jack.direct, 0);
        std::printf("  thru adds p50 %.0f, p99 %.0f, max %.0f frames; %zu lost, %zu repeated\n",
                    jack.added.p50, jack.added.p99, jack.added.max, jack.lost, jack.repeated);
    } else {
        std::printf("through JACK: not run: %s\n", qPrintable(jack.why));
    }
    BenchReport("thru")
        .summary("inproc", local.thru, "us", 1)
        .summary("floor", local.floor, "us", 1)
        .number("inproc_ratio", localRatio, 2)
        .number("offered_msgs_per_s", local.offeredRate, 0)
        .number("sustained_msgs_per_s", local.sustainedRate, 0)
        .count("sustained_lost", local.sustainedLost)
        .number("flat_out_msgs_per_s", local.flatOutRate, 0)
        .count("flat_out_lost", local.flatOutLost)
        .flag("jack_ran", jack.ran)
        .summary("jack", jack.thru, "frames", 0)
        .summary("direct", jack.direct, "frames", 0)
        .number("jack_added_p99_frames", jack.added.p99, 0)
        .number("jack_added_max_frames", jack.added.max, 0)
        .count("jack_lost", jack.lost)
        .count("jack_repeated", jack.repeated)
        .goal("inproc_latency", localLatencyMet)
        .goal("throughput", throughputMet)
        .goal("jack", jackMet)
        .print();
    return 0;
}
