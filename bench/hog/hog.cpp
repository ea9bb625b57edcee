// The hog run: the program's JACK client pinned to one core beside a real-time CPU hog (busy
// 30 ms, idle 20 ms), with a stream of 2,727 events a cycle through its JACK thru to a peer. What
// the program says it missed is held against what the peer finds missing, net of what a pair of
// peers wired to each other lost in the same run.
//
// What the ports report goes to the program's own box (ReportBox), which a reader closes after
// --read-ms; the run counts the most boxes on screen at any moment, and checks that the words of
// every report reached a box.
//
//   hog [--seconds S] [--per-cycle N] [--busy-ms B] [--idle-ms I] [--cpu C] [--read-ms R]
//
// Runs on the JACK server JACK_DEFAULT_SERVER names (./bench.sh starts one); needs the right to
// real-time scheduling (root, or a real-time group) for the hog. The peer program is
// VELMORO_EXACT_PEER, or the one the test bed builds.
#include "BenchReport.h"
#include "ExactJackPeer.h"
#include "ExactPeerProgram.h"
#include "PortTesting.h"
#include "ReportBox.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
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

// Pins the calling thread only. On Linux a new thread inherits the affinity of the thread that
// creates it, so a call made before a client is opened also covers the threads that this thread
// starts afterwards. False means the system refused, for instance because the core does not exist.
bool pinToCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Busy for busy, idle for idle, over and over, at a real-time priority above JACK's clients.
class Hog {
public:
    // The body waits until the thread has pinned itself and asked for its priority, so realtime()
    // has its final answer as soon as the constructor returns.
    Hog(int cpu, std::chrono::milliseconds busy, std::chrono::milliseconds idle)
        : m_thread([this, cpu, busy, idle] {
              pinToCpu(cpu);
              sched_param param{};
              param.sched_priority = 90;
              // Written before m_started is set and read only after the constructor has seen it
              // set, so a plain bool is enough. If the priority is refused the hog still runs, at
              // normal priority, and realtime() says so.
              m_realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
              m_started.store(true);
              // The stop flag is looked at once a round, so ending the hog can take a full round:
              // 50 ms with 30 ms busy and 20 ms idle.
              while (!m_stop.load()) {
                  const auto until = std::chrono::steady_clock::now() + busy;
                  // Spins without yielding: under SCHED_FIFO the thread keeps the core from lower
                  // priorities until it blocks, which it does in the sleep below.
                  while (std::chrono::steady_clock::now() < until) {
                  }
                  std::this_thread::sleep_for(idle);
              }
          }) {
        while (!m_started.load()) {
            std::this_thread::yield();
        }
    }
    // The thread uses this object's members, so it has to be joined before they go.
    ~Hog() {
        m_stop.store(true);
        m_thread.join();
    }
    // The thread holds this object's address, so the object must stay where it was built.
    Hog(const Hog&) = delete;
    Hog& operator=(const Hog&) = delete;
    bool realtime() const { return m_realtime; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_started{false};
    bool m_realtime = false;
    // Declared last because members are initialised in order of declaration: the thread starts at
    // once and reads the flags above.
    std::thread m_thread;
};

// The event loop runs meanwhile, as the program's does.
void wait(std::chrono::milliseconds time) {
    // A plain sleep would hold up the timers and queued signals of this thread for the whole wait.
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// Someone in front of the screen: looks every 20 ms, counts the boxes on screen, and closes the
// box that is up once it has been read for readTime, keeping its words.
class Reader : public QObject {
public:
    explicit Reader(std::chrono::milliseconds readTime) : m_readTime(readTime) {
        m_look.setInterval(20);
        connect(&m_look, &QTimer::timeout, this, &Reader::look);
        m_look.start();
    }
    void setReadTime(std::chrono::milliseconds readTime) { m_readTime = readTime; }
    int mostAtOnce() const { return m_mostAtOnce; }
    int boxesRead() const { return static_cast<int>(m_read.size()); }
    const QStringList& read() const { return m_read; }

private:
    void look() {
        int up = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            up += qobject_cast<QMessageBox*>(widget) && widget->isVisible() ? 1 : 0;
        }
        m_mostAtOnce = std::max(m_mostAtOnce, up);
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            return;
        }
        if (box != m_reading) {
            m_reading = box;
            m_since.start();
        }
        if (m_since.elapsed() < m_readTime.count()) {
            return;
        }
        QStringList words;
        for (const auto* label : box->findChildren<QLabel*>()) {
            words << label->text();
        }
        m_read << words.join(QLatin1Char('\n')) + QLatin1Char('\n') + box->detailedText();
        m_reading = nullptr;
        box->button(QMessageBox::Ok)->click();
    }

    std::chrono::milliseconds m_readTime;
    QTimer m_look;
    QPointer<QMessageBox> m_reading;
    QElapsedTimer m_since;
    QStringList m_read;
    int m_mostAtOnce = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    double seconds = 20;
    int readMs = 10000;  // a reader who takes a while, so that reports come while a box is up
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
        } else if (option == QStringLiteral("--read-ms")) {
            readMs = std::max(0, std::atoi(value));
        } else {
            std::fprintf(stderr,
                         "usage: hog [--seconds S] [--per-cycle N] [--busy-ms B] "
                         "[--idle-ms I] [--cpu C] [--read-ms R]\n");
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
    QWidget window;  // what the boxes are modal to, as the main window is in the program
    ReportBox boxes(&window);
    bool opened = false;  // the reports before are the opening's, read from the list below
    for (MidiPort* port : std::vector<MidiPort*>{&input, &output}) {
        QObject::connect(port, &MidiPort::ErrorRaised, [&, port](int code, const QString& text) {
            if (code == int(MidiPortError::Notice)) {
                return;
            }
            reports.push_back({code, text});
            if (!opened) {
                return;
            }
            // As the main window does: the input's said at once, the output's from the loop.
            if (port == &input) {
                boxes.say(text);
            } else {
                QMetaObject::invokeMethod(
                    &boxes, [&boxes, text] { boxes.say(text); }, Qt::QueuedConnection);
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

    opened = true;
    Reader reader{std::chrono::milliseconds(readMs)};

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
    // Whatever is gathered is said within the summary's interval; then the reader reads on
    // until no box is up.
    wait(std::chrono::milliseconds(MidiInput::StallSummaryInterval) +
         std::chrono::milliseconds(1500));
    reader.setReadTime(std::chrono::milliseconds(0));
    for (int look = 0; look < 100 && (boxes.isUp() || QApplication::activeModalWidget()); ++look) {
        wait(std::chrono::milliseconds(50));
    }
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
    const QString allRead = reader.read().join(QLatin1Char('\n'));
    std::size_t reportsRead = 0;
    for (const ReportedError& report : reports) {
        std::printf("said (%d): %s\n", report.code, qPrintable(report.text));
        const QStringList paragraphs = report.text.split(QStringLiteral("\n\n"));
        reportsRead += std::all_of(paragraphs.begin(), paragraphs.end(),
                                   [&](const QString& p) { return allRead.contains(p); })
                           ? 1
                           : 0;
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
        .count("reports", reports.size())
        .count("reports_read", reportsRead)
        .count("boxes_read", reader.boxesRead())
        .count("read_ms", readMs)
        .count("most_boxes_at_once", reader.mostAtOnce())
        .count("stalls_said", saidStalls)
        .count("cycles_said", saidCycles)
        .number("ms_said", static_cast<double>(saidCycles) * period * 1000.0 / rate, 1)
        .count("events_in_cycles_said", saidEvents)
        .count("known_lost", knownLost)
        .goal("accounted", net <= saidEvents + static_cast<std::int64_t>(saidStalls) * perCycle +
                                      static_cast<std::int64_t>(knownLost))
        .goal("one_box_at_a_time", reader.mostAtOnce() <= 1)
        .goal("every_report_read", reportsRead == reports.size());
    report.print();
    return 0;
}
