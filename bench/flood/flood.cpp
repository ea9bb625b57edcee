// A flood through the program's JACK thru at the most JACK takes in one cycle: what is lost is
// held against what the program reported lost, the window's event loop is timed throughout,
// whatever the program prints on the terminal is counted, and the CPU time it takes per million
// messages passed on is held against QMidiArp's forwarding of the same floods.
//
//   flood [--seconds S] [--per-cycle N] [--peer PATH]
//
// The exact libjack peer floods note-ons into the program's input, for S seconds on channel 2
// (not the selected one: every one passes and shows nothing) and for S seconds on channel 1 (the
// selected one: every one passes and moves a key); a second peer records what leaves the
// program's output. Between them, and in the same order, another sender floods QMidiArp, run
// with a session of no modules that forwards every unmatched event to its output, which the same
// recorder records. CPU time is the sum over the threads of the process (the program is this
// process; QMidiArp its own), from /proc/<pid>/task/*/schedstat; the window thread's (the main
// thread's) share is given apart. Runs on the JACK server JACK_DEFAULT_SERVER names (./bench.sh
// starts one); the peer program is VELMORO_EXACT_PEER, or the one the test bed builds.
#include "BenchApplication.h"
#include "BenchReport.h"
#include "ExactJackPeer.h"
#include "ExactPeerProgram.h"
#include "PortTesting.h"
#include "devices/MidiDeviceRegistry.h"
#include "devices/SystemDevices.h"
#include "frmMain.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"
#include "setup/MIDISetupForm.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

#include <jack/jack.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace {

// The number a loss report gives: "1234 MIDI messages ...", or for missed cycles "(56 cycles".
struct Reported {
    std::uint64_t messages = 0;
    std::uint64_t cycles = 0;
    int reports = 0;
};

void count(Reported& reported, const QString& text) {
    ++reported.reports;
    static const QRegularExpression messages(QStringLiteral("^(\\d+) MIDI messages?"));
    static const QRegularExpression cycles(QStringLiteral("\\((\\d+) cycles? of the JACK server"));
    if (const auto m = messages.match(text); m.hasMatch()) {
        reported.messages += m.captured(1).toULongLong();
    } else if (text.startsWith(QStringLiteral("1 MIDI message"))) {
        reported.messages += 1;
    }
    if (const auto m = cycles.match(text); m.hasMatch()) {
        reported.cycles += m.captured(1).toULongLong();
    }
}

/// CPU time of a process so far, in seconds: all its threads, and its main thread alone.
struct CpuTime {
    double total = 0;
    double main = 0;
};

// Nanoseconds on the CPU of one thread: the first field of its schedstat.
double threadSeconds(const QString& taskDir) {
    QFile file(taskDir + QStringLiteral("/schedstat"));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    return file.readLine().split(' ').value(0).toDouble() / 1e9;
}

CpuTime cpuTime(qint64 pid) {
    CpuTime time;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const double seconds = threadSeconds(tasks + u'/' + tid);
        time.total += seconds;
        if (tid.toLongLong() == pid) {
            time.main = seconds;
        }
    }
    return time;
}

/// Runs the event loop, sleeping while nothing happens, for ms milliseconds.
void runEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

/// A sender peer driven directly, so that the window's event loop runs while it floods.
class Sender {
public:
    bool start(const QString& program, const QString& name) {
        m_process.start(program, {QStringLiteral("--name"), name});
        return m_process.waitForStarted(5000) && m_process.waitForReadyRead(10000) &&
               m_process.readLine().startsWith("ready");
    }
    /// One command and its answer, with the event loop running (and sleeping) meanwhile.
    QByteArray ask(const QByteArray& command, int timeoutMs) {
        QByteArray answer;
        QEventLoop loop;
        const auto connection =
            QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &loop, [&] {
                answer += m_process.readAllStandardOutput();
                if (answer.contains('\n')) {
                    loop.quit();
                }
            });
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        m_process.write(command + '\n');
        loop.exec();
        QObject::disconnect(connection);
        return answer;
    }
    ~Sender() {
        m_process.write("quit\n");
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

/// One flood and what it cost.
struct Flood {
    bool ran = false;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t senderXruns = 0;
    std::uint64_t recorderXruns = 0;
    CpuTime cpu;
    std::uint64_t lost() const { return sent - std::min(sent, received); }
    double perMillion() const { return sent ? cpu.total * 1e6 / static_cast<double>(sent) : 0; }
    double mainPerMillion() const { return sent ? cpu.main * 1e6 / static_cast<double>(sent) : 0; }
};

// Floods through sender into whatever forwards to recorder, timing the CPU of the process pid.
Flood runFlood(Sender& sender, ExactJackPeer& recorder, qint64 pid, int perCycle, int cycles,
               int channel, double seconds) {
    Flood flood;
    if (!recorder.recordCount()) {
        return flood;
    }
    runEvents(300);
    const CpuTime before = cpuTime(pid);
    const QByteArray answer =
        sender.ask(QStringLiteral("flood %1 %2 %3").arg(perCycle).arg(cycles).arg(channel).toUtf8(),
                   static_cast<int>((seconds + 60) * 1000));
    runEvents(300);  // what is still on its way
    const CpuTime after = cpuTime(pid);
    const auto stats = recorder.stats();
    // "flooded sent=N refused=N xruns=N"
    static const QRegularExpression flooded(
        QStringLiteral("sent=(\\d+) refused=(\\d+) xruns=(\\d+)"));
    const auto match = flooded.match(QString::fromUtf8(answer));
    if (!match.hasMatch() || !stats) {
        std::fprintf(stderr, "flood: the flood did not finish: %s\n", answer.constData());
        return flood;
    }
    flood.ran = true;
    flood.sent = match.captured(1).toULongLong();
    flood.senderXruns = match.captured(3).toULongLong();
    flood.received = stats->received;
    flood.recorderXruns = stats->xruns;
    flood.cpu = {after.total - before.total, after.main - before.main};
    return flood;
}

/// QMidiArp with a session of no modules that forwards every unmatched event: a JACK MIDI
/// pass-through. Its home is a folder of its own, so that it reads and writes no settings of the
/// user's.
class QMidiArp {
public:
    bool start(const QString& program, jack_client_t* patch, const QString& into,
               const QString& from) {
        if (!m_home.isValid() || !QFileInfo(program).isExecutable()) {
            return false;
        }
        const QString session = m_home.filePath(QStringLiteral("thru.qmax"));
        QFile file(session);
        if (!file.open(QIODevice::WriteOnly)) {
            return false;
        }
        file.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE qmidiarpSession>
<session version="0.6.5" name="thru">
    <global>
        <tempo>120</tempo>
        <settings>
            <midiControlEnabled>0</midiControlEnabled>
            <midiClockEnabled>0</midiClockEnabled>
            <jackSyncEnabled>0</jackSyncEnabled>
            <forwardUnmatched>1</forwardUnmatched>
            <forwardPort>0</forwardPort>
        </settings>
    </global>
    <modules/>
</session>
)");
        file.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_home.path());
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(program, {QStringLiteral("--jack"), QStringLiteral("--portCount"),
                                  QStringLiteral("1"), session});
        if (!m_process.waitForStarted(5000)) {
            return false;
        }
        // Its ports come once its window is up.
        QElapsedTimer clock;
        clock.start();
        while (!jack_port_by_name(patch, "qmidiarp:out 1") && clock.elapsed() < 15000) {
            runEvents(50);
        }
        return jack_connect(patch, from.toUtf8().constData(), "qmidiarp:in") == 0 &&
               jack_connect(patch, "qmidiarp:out 1", into.toUtf8().constData()) == 0;
    }
    qint64 pid() const { return m_process.processId(); }
    ~QMidiArp() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

private:
    QTemporaryDir m_home;
    QProcess m_process;
};

}  // namespace

int main(int argc, char* argv[]) {
    prepareApplication();
    QApplication app(argc, argv);
    double seconds = 20;
    int perCycle = 2727;
    QString qmidiarpProgram = QStringLiteral("/usr/bin/qmidiarp");
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        if (option == QStringLiteral("--seconds")) {
            seconds = std::max(1.0, std::atof(argv[i + 1]));
        } else if (option == QStringLiteral("--per-cycle")) {
            perCycle = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == QStringLiteral("--peer")) {
            qmidiarpProgram = QString::fromLocal8Bit(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: flood [--seconds S] [--per-cycle N] [--peer PATH]\n");
            return 2;
        }
    }
    const QString peerProgram = exactPeerProgram(argv[0]);

    ExactJackPeer recorder(QStringLiteral("flood-recorder"), peerProgram);
    if (!recorder.start() || !recorder.recordCount()) {
        std::fprintf(stderr, "flood: the recording peer did not start: %s\n",
                     qPrintable(recorder.lastError()));
        return 1;
    }
    Sender sender;
    Sender arpSender;
    if (!sender.start(peerProgram, QStringLiteral("flood-sender")) ||
        !arpSender.start(peerProgram, QStringLiteral("flood-sender-arp"))) {
        std::fprintf(stderr, "flood: the flooding peers did not start\n");
        return 1;
    }
    // A client of the bench's own, to connect QMidiArp's ports (one has a space in its name).
    jack_status_t status{};
    jack_client_t* patch = jack_client_open("flood-patch", JackNoStartServer, &status);
    if (!patch) {
        std::fprintf(stderr, "flood: no JACK server\n");
        return 1;
    }
    QMidiArp qmidiarp;
    const bool withPeer = qmidiarp.start(qmidiarpProgram, patch, recorder.inputPort(),
                                         QStringLiteral("flood-sender-arp:out"));
    if (!withPeer) {
        std::fprintf(stderr, "flood: no QMidiArp (%s) to compare with\n",
                     qPrintable(qmidiarpProgram));
    }
    const int rate = 48000;
    const int period = static_cast<int>(recorder.bufferSize());
    const int cycles = static_cast<int>(seconds * recorder.sampleRate() / std::max(period, 1));

    // The program's terminal output, from here on.
    QTemporaryFile terminal;
    terminal.open();
    std::fflush(stderr);
    const int savedStderr = ::dup(2);
    ::dup2(terminal.handle(), 2);

    auto devices = createSystemDevices(QStringLiteral("Velmoro"));
    frmMain window(devices);
    window.setEndProgram([] {});
    Reported reported;
    int boxes = 0;
    window.setShowMessage([&](const QString&) { ++boxes; });
    QObject::connect(window.MIDIInput1, &MidiInput::ErrorRaised,
                     [&](int, const QString& text) { count(reported, text); });
    QObject::connect(window.MIDIOutput1, &MidiOutput::ErrorRaised,
                     [&](int, const QString& text) { count(reported, text); });
    QTimer::singleShot(0, &window, [&] {
        MIDISetupForm* setup = window.setupForm();
        setup->ComboMidiIn->setCurrentIndex(deviceIndex(
            devices->inputs(), QStringLiteral("flood-sender:out"), &MidiDevice::portName));
        setup->ComboMidiOut->setCurrentIndex(
            deviceIndex(devices->outputs(), recorder.inputPort(), &MidiDevice::portName) + 1);
        setup->CmdOk->click();
    });
    window.Form_Load();
    window.show();

    // The event loop's answer time: the longest between two ticks of a 50 ms timer (a faster
    // one would cost the window thread more than what it times).
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = clock.elapsed();
    qint64 longestGap = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
    });
    tick.start(50);

    runEvents(300);
    // Taking turns, so that drift on the machine hits both alike: channel 2 (not the selected
    // one), then channel 1 (the selected one).
    const qint64 self = QCoreApplication::applicationPid();
    const Flood unselected = runFlood(sender, recorder, self, perCycle, cycles, 1, seconds);
    const Flood arpUnselected =
        withPeer ? runFlood(arpSender, recorder, qmidiarp.pid(), perCycle, cycles, 1, seconds)
                 : Flood{};
    const Flood selected = runFlood(sender, recorder, self, perCycle, cycles, 0, seconds);
    const Flood arpSelected =
        withPeer ? runFlood(arpSender, recorder, qmidiarp.pid(), perCycle, cycles, 0, seconds)
                 : Flood{};
    // The reports that come when a burst is over.
    runEvents(1500);
    tick.stop();
    window.shutdown();
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    terminal.seek(0);
    const QByteArray printed = terminal.readAll();
    jack_client_close(patch);
    if (!unselected.ran || !selected.ran) {
        return 1;
    }
    const std::uint64_t sent = unselected.sent + selected.sent;
    const std::uint64_t senderXruns = unselected.senderXruns + selected.senderXruns;
    const std::uint64_t received = unselected.received + selected.received;
    const std::uint64_t lost = sent > received ? sent - received : 0;
    // Missed cycles say how long, not how many: at this rate each carried perCycle messages.
    const std::uint64_t reportedLost =
        reported.messages + reported.cycles * static_cast<std::uint64_t>(perCycle);
    const std::uint64_t unreported = lost > reportedLost ? lost - reportedLost : 0;

    std::printf(
        "flood through JACK: %d events a cycle for %d cycles (%.0f s at %d frames, %d Hz), on "
        "channel 2 and then on channel 1 (selected)\n",
        perCycle, cycles, seconds, period, rate);
    std::printf(
        "  sent %llu, received %llu, lost %llu, reported lost %llu (%llu messages, %llu "
        "missed cycles) in %d reports, %d boxes\n",
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(reportedLost),
        static_cast<unsigned long long>(reported.messages),
        static_cast<unsigned long long>(reported.cycles), reported.reports, boxes);
    std::printf("  sender xruns %llu\n", static_cast<unsigned long long>(senderXruns));
    std::printf("  event loop: longest wait %lld ms; terminal: %lld bytes printed\n",
                static_cast<long long>(longestGap), static_cast<long long>(printed.size()));
    if (!printed.isEmpty()) {
        std::printf("  printed: %s\n", printed.left(300).constData());
    }
    std::printf(
        "  CPU s per million passed on    total   window thread   sent       lost    xruns "
        "(sender, recorder)\n");
    const auto row = [](const char* name, const Flood& flood) {
        if (!flood.ran) {
            std::printf("  %-30s (not run)\n", name);
            return;
        }
        std::printf("  %-30s %6.3f   %6.3f (%4.1f %%)  %-10llu %-7llu %llu, %llu\n", name,
                    flood.perMillion(), flood.mainPerMillion(),
                    flood.cpu.total > 0 ? 100 * flood.cpu.main / flood.cpu.total : 0.0,
                    static_cast<unsigned long long>(flood.sent),
                    static_cast<unsigned long long>(flood.lost()),
                    static_cast<unsigned long long>(flood.senderXruns),
                    static_cast<unsigned long long>(flood.recorderXruns));
    };
    row("Velmoro, channel 2", unselected);
    row("QMidiArp, channel 2", arpUnselected);
    row("Velmoro, channel 1 (selected)", selected);
    row("QMidiArp, channel 1", arpSelected);
    const auto ratio = [](const Flood& ours, const Flood& peer) {
        return ours.ran && peer.ran && peer.perMillion() > 0
                   ? std::optional<double>(ours.perMillion() / peer.perMillion())
                   : std::nullopt;
    };
    const std::optional<double> unselectedRatio = ratio(unselected, arpUnselected);
    const std::optional<double> selectedRatio = ratio(selected, arpSelected);
    BenchReport("flood")
        .count("per_cycle", perCycle)
        .count("cycles", cycles)
        .count("sent", sent)
        .count("received", received)
        .count("lost", lost)
        .count("reported_lost", reportedLost)
        .count("unreported", unreported)
        .count("reports", reported.reports)
        .count("boxes", boxes)
        .count("longest_wait_ms", longestGap)
        .count("printed_bytes", printed.size())
        .number("cpu_per_million_s", unselected.perMillion(), 3)
        .number("window_cpu_per_million_s", unselected.mainPerMillion(), 3)
        .number("qmidiarp_cpu_per_million_s", arpUnselected.perMillion(), 3)
        .number("cpu_ratio", unselectedRatio.value_or(0), 2)
        .number("selected_cpu_per_million_s", selected.perMillion(), 3)
        .number("selected_window_cpu_per_million_s", selected.mainPerMillion(), 3)
        .number("qmidiarp_selected_cpu_per_million_s", arpSelected.perMillion(), 3)
        .number("selected_cpu_ratio", selectedRatio.value_or(0), 2)
        .count("qmidiarp_lost", arpUnselected.lost() + arpSelected.lost())
        .goal("loss", unreported == 0)
        .goal("answer", longestGap <= 500)
        .goal("quiet", printed.isEmpty())
        .goal("cpu", unselectedRatio ? std::optional<bool>(*unselectedRatio <= 1.0) : std::nullopt)
        .goal("selected_cpu",
              selectedRatio ? std::optional<bool>(*selectedRatio <= 1.0) : std::nullopt)
        .print();
    return 0;
}
