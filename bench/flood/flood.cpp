// A flood through the program's JACK thru at the most JACK takes in one cycle: what is lost is
// held against what the program reported lost, the window's event loop is timed throughout, and
// whatever the program prints on the terminal is counted.
//
//   flood [--seconds S] [--per-cycle N]
//
// The exact libjack peer floods note-ons on channel 2 (not the selected one, so every one passes)
// into the program's input; a second peer records what leaves the program's output. Runs on the
// JACK server JACK_DEFAULT_SERVER names (./bench.sh starts one); the peer program is
// VELMORO_EXACT_PEER, or the one the test bed builds.
#include "BenchReport.h"
#include "ExactJackPeer.h"
#include "ExactPeerProgram.h"
#include "MIDISetupForm.h"
#include "MidiDeviceRegistry.h"
#include "MidiInput.h"
#include "MidiOutput.h"
#include "MidiPortErrors.h"
#include "PortTesting.h"
#include "SystemDevices.h"
#include "frmMain.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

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

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmoro"));
    double seconds = 60;
    int perCycle = 2727;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        if (option == QStringLiteral("--seconds")) {
            seconds = std::max(1.0, std::atof(argv[i + 1]));
        } else if (option == QStringLiteral("--per-cycle")) {
            perCycle = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: flood [--seconds S] [--per-cycle N]\n");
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
    // The sender floods for the whole run; it is driven directly, so that the window's event
    // loop runs meanwhile.
    QProcess sender;
    sender.start(peerProgram, {QStringLiteral("--name"), QStringLiteral("flood-sender")});
    if (!sender.waitForStarted(5000) || !sender.waitForReadyRead(10000) ||
        !sender.readLine().startsWith("ready")) {
        std::fprintf(stderr, "flood: the flooding peer did not start\n");
        return 1;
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

    // The event loop's answer time: the longest a 10 ms timer waited beyond its time.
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
    tick.start(10);

    spinUntil([] { return false; }, 300);
    const auto before = recorder.stats();
    sender.write(QStringLiteral("flood %1 %2 1\n").arg(perCycle).arg(cycles).toUtf8());
    QByteArray answer;
    QElapsedTimer running;
    running.start();
    while (!answer.contains('\n') && running.elapsed() < (seconds + 60) * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        answer += sender.readAllStandardOutput();
    }
    // What is still on its way, and the reports that come when a burst is over.
    spinUntil([] { return false; }, 1500);
    tick.stop();
    window.shutdown();
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    terminal.seek(0);
    const QByteArray printed = terminal.readAll();
    const auto after = recorder.stats();
    sender.write("quit\n");
    sender.waitForFinished(5000);

    // "flooded sent=N refused=N xruns=N"
    const QRegularExpression flooded(QStringLiteral("sent=(\\d+) refused=(\\d+) xruns=(\\d+)"));
    const auto match = flooded.match(QString::fromUtf8(answer));
    if (!match.hasMatch() || !before || !after) {
        std::fprintf(stderr, "flood: the flood did not finish: %s\n", answer.constData());
        return 1;
    }
    const std::uint64_t sent = match.captured(1).toULongLong();
    const std::uint64_t senderXruns = match.captured(3).toULongLong();
    const std::uint64_t received = after->received - before->received;
    const std::uint64_t lost = sent > received ? sent - received : 0;
    // Missed cycles say how long, not how many: at this rate each carried perCycle messages.
    const std::uint64_t reportedLost =
        reported.messages + reported.cycles * static_cast<std::uint64_t>(perCycle);
    const std::uint64_t unreported = lost > reportedLost ? lost - reportedLost : 0;

    std::printf(
        "flood through JACK: %d events a cycle for %d cycles (%.0f s at %d frames, %d Hz)\n",
        perCycle, cycles, seconds, period, rate);
    std::printf(
        "  sent %llu, received %llu, lost %llu, reported lost %llu (%llu messages, %llu "
        "missed cycles) in %d reports, %d boxes\n",
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(reportedLost),
        static_cast<unsigned long long>(reported.messages),
        static_cast<unsigned long long>(reported.cycles), reported.reports, boxes);
    std::printf("  recorder: %s; sender xruns %llu\n", qPrintable(after->toString()),
                static_cast<unsigned long long>(senderXruns));
    std::printf("  event loop: longest wait %lld ms; terminal: %lld bytes printed\n",
                static_cast<long long>(longestGap), static_cast<long long>(printed.size()));
    if (!printed.isEmpty()) {
        std::printf("  printed: %s\n", printed.left(300).constData());
    }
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
        .goal("loss", unreported == 0)
        .goal("answer", longestGap <= 500)
        .goal("quiet", printed.isEmpty())
        .print();
    return 0;
}
