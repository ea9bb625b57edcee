// The hog run: the program's JACK client pinned to one core beside a real-time CPU hog (busy
// 30 ms, idle 20 ms), with a stream of 2,727 events a cycle through its JACK thru to a peer. What
// the program says it missed is held against what the peer finds missing, net of what a pair of
// peers wired to each other lost in the same run.
//
//   hog [--seconds S] [--per-cycle N] [--busy-ms B] [--idle-ms I] [--cpu C]
//
// Runs on the JACK server JACK_DEFAULT_SERVER names (./bench.sh starts one); needs the right to
// real-time scheduling (root, or a real-time group) for the hog. The peer program is
// VELMORO_EXACT_PEER, or the one the test bed builds.
#include "BenchReport.h"
#include "ExactJackPeer.h"
#include "ExactPeerProgram.h"
#include "PortTesting.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

bool pinToCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Busy for busy, idle for idle, over and over, at a real-time priority above JACK's clients.
class Hog {
public:
    Hog(int cpu, std::chrono::milliseconds busy, std::chrono::milliseconds idle)
        : m_thread([this, cpu, busy, idle] {
              pinToCpu(cpu);
              sched_param param{};
              param.sched_priority = 90;
              m_realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
              m_started.store(true);
              while (!m_stop.load()) {
                  const auto until = std::chrono::steady_clock::now() + busy;
                  while (std::chrono::steady_clock::now() < until) {
                  }
                  std::this_thread::sleep_for(idle);
              }
          }) {
        while (!m_started.load()) {
            std::this_thread::yield();
        }
    }
    ~Hog() {
        m_stop.store(true);
        m_thread.join();
    }
    Hog(const Hog&) = delete;
    Hog& operator=(const Hog&) = delete;
    bool realtime() const { return m_realtime; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_started{false};
    bool m_realtime = false;
    std::thread m_thread;
};

// The event loop runs meanwhile, as the program's does.
void wait(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    double seconds = 20;
    int perCycle = 2727;
    int busyMs = 30;
    int idleMs = 20;
    int cpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        const char* value = argv[i + 1];
        if (option == QStringLiteral("--seconds")) {
            seconds = std::max(1.0, std::atof(value));
        } else if (option == QStringLiteral("--per-cycle")) {
            perCycle = std::max(1, std::atoi(value));
        } else if (option == QStringLiteral("--busy-ms")) {
            busyMs = std::max(0, std::atoi(value));
        } else if (option == QStringLiteral("--idle-ms")) {
            idleMs = std::max(0, std::atoi(value));
        } else if (option == QStringLiteral("--cpu")) {
            cpu = std::max(0, std::atoi(value));
        } else {
            std::fprintf(stderr,
                         "usage: hog [--seconds S] [--per-cycle N] [--busy-ms B] "
                         "[--idle-ms I] [--cpu C]\n");
            return 2;
        }
    }
    const QString peerProgram = exactPeerProgram(argv[0]);
    // The peers first, on every core; then this thread, and the JACK threads it starts, on one.
    ExactJackPeer sender(QStringLiteral("hog-sender"), peerProgram);
    ExactJackPeer receiver(QStringLiteral("hog-receiver"), peerProgram);
    ExactJackPeer controlSender(QStringLiteral("hog-control-sender"), peerProgram);
    ExactJackPeer controlReceiver(QStringLiteral("hog-control-receiver"), peerProgram);
    for (ExactJackPeer* peer : {&sender, &receiver, &controlSender, &controlReceiver}) {
        if (!peer->start()) {
            std::fprintf(stderr, "hog: a peer did not start: %s\n", qPrintable(peer->lastError()));
            return 1;
        }
    }
    if (!controlSender.connectOut(controlReceiver.inputPort()) || !pinToCpu(cpu)) {
        std::fprintf(stderr, "hog: could not wire the control pair or pin to cpu %d\n", cpu);
        return 1;
    }
    auto jack = JackBackend::create(QStringLiteral("VelmoroHog"));
    if (!jack) {
        std::fprintf(stderr, "hog: no JACK server\n");
        return 1;
    }
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(std::move(jack));
    MidiInput input(devices);
    MidiOutput output(devices);
    std::vector<ReportedError> reports;
    for (MidiPort* port : std::vector<MidiPort*>{&input, &output}) {
        QObject::connect(port, &MidiPort::ErrorRaised, [&](int code, const QString& text) {
            if (code != int(MidiPortError::Notice)) {
                reports.push_back({code, text});
            }
        });
    }
    QObject::connect(&input, &MidiInput::MessagesWaiting, [&] {
        while (input.QueuedCount() > 0) {
            input.setCommand(MidiInput::CommandDrop);
        }
    });
    selectByPortName(input, *devices, sender.outputPort());
    selectByPortName(output, *devices, receiver.inputPort());
    output.setCommand(MidiOutput::CommandOpen);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    input.publishThruRules({true, 0, true});
    wait(std::chrono::milliseconds(300));
    if (!reports.empty() || !receiver.recordCount() || !controlReceiver.recordCount()) {
        std::fprintf(stderr, "hog: the ports did not open: %s\n",
                     reports.empty() ? "" : qPrintable(reports[0].text));
        return 1;
    }

    const int period = static_cast<int>(sender.bufferSize());
    const int rate = static_cast<int>(std::max<quint32>(sender.sampleRate(), 1));
    const int cycles = static_cast<int>(seconds * rate / std::max(period, 1));
    bool realtimeHog = false;
    {
        Hog hog(cpu, std::chrono::milliseconds(busyMs), std::chrono::milliseconds(idleMs));
        realtimeHog = hog.realtime();
        if (!sender.startFlood(perCycle, cycles, 1) ||
            !controlSender.startFlood(perCycle, cycles, 1)) {
            std::fprintf(stderr, "hog: the floods did not start\n");
            return 1;
        }
        wait(std::chrono::milliseconds(static_cast<qint64>(cycles) * period * 1000 / rate));
    }
    const auto sent = sender.waitForFlood();
    const auto controlSent = controlSender.waitForFlood();
    // Whatever is gathered is said within the summary's interval.
    wait(std::chrono::milliseconds(MidiInput::StallSummaryInterval) +
         std::chrono::milliseconds(1500));
    const auto got = receiver.stats();
    const auto controlGot = controlReceiver.stats();
    if (!sent || !controlSent || !got || !controlGot) {
        std::fprintf(stderr, "hog: no counts from the peers\n");
        return 1;
    }

    static const QRegularExpression cyclesSaid(QStringLiteral("\\((\\d+) cycles? of "));
    static const QRegularExpression stallsSaid(
        QStringLiteral("^(?:Since then, )?(\\d+) (?:more stalls|times)"));
    static const QRegularExpression messagesLost(QStringLiteral("^(\\d+) MIDI messages? "));
    std::uint64_t saidCycles = 0;
    std::uint64_t saidStalls = 0;
    std::uint64_t knownLost = 0;
    for (const ReportedError& report : reports) {
        std::printf("said (%d): %s\n", report.code, qPrintable(report.text));
        if (const auto m = cyclesSaid.match(report.text); m.hasMatch()) {
            saidCycles += m.captured(1).toULongLong();
            const auto n = stallsSaid.match(report.text);
            saidStalls += n.hasMatch() ? n.captured(1).toULongLong() : 1;
        } else if (const auto m = messagesLost.match(report.text); m.hasMatch()) {
            knownLost += m.captured(1).toULongLong();
        }
    }
    const auto missing = static_cast<std::int64_t>(sent->sent - got->received);
    const auto controlMissing = static_cast<std::int64_t>(controlSent->sent - controlGot->received);
    const std::int64_t net = missing - controlMissing;
    const auto saidEvents = static_cast<std::int64_t>(saidCycles) * perCycle;
    BenchReport report("hog");
    report.count("seconds", static_cast<int>(seconds))
        .count("per_cycle", perCycle)
        .count("busy_ms", busyMs)
        .count("idle_ms", idleMs)
        .flag("realtime_hog", realtimeHog)
        .count("sent", sent->sent)
        .count("received", got->received)
        .count("missing", missing)
        .count("control_missing", controlMissing)
        .count("net_missing", net)
        .count("boxes", reports.size())
        .count("stalls_said", saidStalls)
        .count("cycles_said", saidCycles)
        .number("ms_said", static_cast<double>(saidCycles) * period * 1000.0 / rate, 1)
        .count("events_in_cycles_said", saidEvents)
        .count("known_lost", knownLost)
        .goal("accounted", net <= saidEvents + static_cast<std::int64_t>(saidStalls) * perCycle +
                                      static_cast<std::int64_t>(knownLost));
    report.print();
    return 0;
}
