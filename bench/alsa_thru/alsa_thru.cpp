// MIDI thru latency through the ALSA sequencer: Velmoro beside QMidiArp's forwarding (a session
// of no modules that forwards every event) and beside one hop through the kernel's Midi Through
// port, each held against a direct subscription.
//
// Each path has a sender client of its own, whose port is connected both to the path (Velmoro's
// input, whose output goes to a receiver; QMidiArp's "in", whose "out 1" goes to another; Midi
// Through) and straight to one receiver that every sender shares. The paths take turns, a round
// of numbered notes each, sent one at a time a little apart, while the others stay idle; rounds
// go on in that order until every path has had its share. The kernel stamps each delivery by one
// sequencer queue's clock, so what a path adds is, note by note, its delivery's stamp less the
// direct delivery's. The window thread runs its event loop all the while, as in a user's session.
//
//   alsa_thru [--rounds N] [--notes N] [--qmidiarp PATH]
//
// Under emulation (the test bed's guest) only the ratios mean anything.
#include "AlsaPeer.h"
#include "BenchReport.h"
#include "NumberedMessages.h"
#include "Percentiles.h"
#include "PortTesting.h"
#include "devices/MidiDeviceRegistry.h"
#include "devices/SystemDevices.h"
#include "frmMain.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "setup/MIDISetupForm.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Numbered messages pass on unchanged on channels 2 to 16 (channel 1 is the selected one).
constexpr auto Channels = NumberedChannels::TwoToSixteen;
constexpr auto Gap = std::chrono::milliseconds(2);

bool aconnect(const QString& from, const QString& to) {
    QProcess process;
    process.start(QStringLiteral("aconnect"), {from, to});
    if (!process.waitForFinished(5000) || process.exitCode() != 0) {
        std::fprintf(stderr, "alsa_thru: aconnect %s %s failed: %s\n", qPrintable(from),
                     qPrintable(to), process.readAllStandardError().constData());
        return false;
    }
    return true;
}

/// Whether `aconnect -l` lists a client of that name.
bool clientListed(const QString& name) {
    QProcess process;
    process.start(QStringLiteral("aconnect"), {QStringLiteral("-l")});
    process.waitForFinished(5000);
    return QString::fromLocal8Bit(process.readAllStandardOutput())
        .contains(QStringLiteral("'%1' [type=user").arg(name));
}

/// QMidiArp on the ALSA sequencer with a session of no modules that forwards every unmatched
/// event. Its home is a folder of its own, so that it reads and writes no settings of the user's.
class QMidiArp {
public:
    static constexpr const char* Client = "qmidiarp";

    bool start(const QString& program) {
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
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));  // its own, as a user runs it
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(program, {QStringLiteral("--alsa"), QStringLiteral("--portCount"),
                                  QStringLiteral("1"), session});
        if (!m_process.waitForStarted(5000)) {
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        while (!clientListed(QString::fromLatin1(Client)) && clock.elapsed() < 30000) {
            spinUntil([] { return false; }, 100);
        }
        return clientListed(QString::fromLatin1(Client));
    }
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

struct Path {
    const char* name;
    AlsaPeer* sender;
    AlsaPeer* receiver;
    std::vector<double> added;  // microseconds, over the direct delivery of the same note
    std::size_t lost = 0, repeated = 0;
};

/// The kernel's stamp of each numbered note that arrived (the first time), by number; -1 for
/// none. Repeats are counted.
std::vector<double> stampsByNumber(AlsaPeer& receiver, std::uint32_t notes, std::size_t* repeated) {
    std::vector<double> stamps(notes, -1);
    const auto messages = receiver.received();
    const auto times = receiver.arrivalStamps();
    for (std::size_t i = 0; i < messages.size() && i < times.size(); ++i) {
        if (messages[i].size() != 3) {
            continue;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(messages[i].constData());
        const std::uint32_t number = numberOf(bytes[0], bytes[1], bytes[2], Channels);
        if (number >= notes) {
            continue;
        }
        if (stamps[number] >= 0) {
            ++*repeated;
            continue;
        }
        stamps[number] = times[i];
    }
    return stamps;
}

/// One round: the path's sender sends the notes; the window thread runs meanwhile.
void runRound(Path& path, AlsaPeer& direct, std::uint32_t notes) {
    path.receiver->clearReceived();
    direct.clearReceived();
    std::atomic<bool> done{false};
    std::thread sending([&] {
        auto next = Clock::now();
        for (std::uint32_t i = 0; i < notes; ++i) {
            next += Gap;
            std::this_thread::sleep_until(next);
            const auto bytes = numbered(i, Channels);
            path.sender->sendBytes({QByteArray(reinterpret_cast<const char*>(bytes.data()), 3)});
        }
        done.store(true);
    });
    spinUntil([&] { return done.load(); }, 600000);
    sending.join();
    spinUntil([&] { return path.receiver->received().size() >= notes; }, 10000);
    spinUntil([] { return false; }, 100);  // a repeat would come now

    std::size_t directRepeated = 0;
    const std::vector<double> viaPath = stampsByNumber(*path.receiver, notes, &path.repeated);
    const std::vector<double> viaDirect = stampsByNumber(direct, notes, &directRepeated);
    for (std::uint32_t i = 0; i < notes; ++i) {
        if (viaPath[i] < 0) {
            ++path.lost;
        } else if (viaDirect[i] >= 0) {
            path.added.push_back(viaPath[i] - viaDirect[i]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int rounds = 4;
    std::uint32_t notes = 1000;
    QString qmidiarpProgram = QStringLiteral("/usr/bin/qmidiarp");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--notes") {
            notes = static_cast<std::uint32_t>(std::clamp(std::atoi(argv[i + 1]), 1, 100000));
        } else if (option == "--qmidiarp") {
            qmidiarpProgram = QString::fromLocal8Bit(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: alsa_thru [--rounds N] [--notes N] [--qmidiarp PATH]\n");
            return 2;
        }
    }
    BenchReport report("alsa_thru");
    if (::access("/dev/snd/seq", R_OK | W_OK) != 0) {
        std::fprintf(stderr,
                     "alsa_thru: no ALSA sequencer here (run it in the test bed's guest)\n");
        report.flag("ran", false);
        report.print();
        return 1;
    }
    AlsaPeer direct(QStringLiteral("bench-direct"));
    AlsaPeer velmoroSender(QStringLiteral("bench-sender-velmoro"));
    AlsaPeer velmoroReceiver(QStringLiteral("bench-velmoro"));
    AlsaPeer arpSender(QStringLiteral("bench-sender-qmidiarp"));
    AlsaPeer arpReceiver(QStringLiteral("bench-qmidiarp"));
    AlsaPeer throughSender(QStringLiteral("bench-sender-through"));
    AlsaPeer throughReceiver(QStringLiteral("bench-through"));
    std::array<Path, 3> paths{{
        {"velmoro", &velmoroSender, &velmoroReceiver, {}, 0, 0},
        {"qmidiarp", &arpSender, &arpReceiver, {}, 0, 0},
        {"through", &throughSender, &throughReceiver, {}, 0, 0},
    }};
    if (!direct.ok() || std::any_of(paths.begin(), paths.end(), [](const Path& path) {
            return !path.sender->ok() || !path.receiver->ok();
        })) {
        std::fprintf(stderr, "alsa_thru: the peer clients could not be made\n");
        return 1;
    }
    const int queue = direct.startQueue();
    bool stamped = queue >= 0 && direct.stampArrivals(queue);
    for (const Path& path : paths) {
        stamped = stamped && path.receiver->stampArrivals(queue);
    }
    if (!stamped) {
        std::fprintf(stderr, "alsa_thru: no queue to time the deliveries by\n");
        return 1;
    }
    // The direct deliveries, and one hop through the kernel's own forwarding, as a user makes
    // them.
    for (const Path& path : paths) {
        if (!aconnect(path.sender->name() + QStringLiteral(":0"),
                      direct.name() + QStringLiteral(":1"))) {
            return 1;
        }
    }
    if (!aconnect(throughSender.name() + QStringLiteral(":0"), QStringLiteral("Midi Through:0")) ||
        !aconnect(QStringLiteral("Midi Through:0"),
                  throughReceiver.name() + QStringLiteral(":1"))) {
        return 1;
    }

    QMidiArp qmidiarp;
    const QString arp = QString::fromLatin1(QMidiArp::Client);
    const bool withPeer =
        qmidiarp.start(qmidiarpProgram) &&
        aconnect(arpSender.name() + QStringLiteral(":0"), arp + QStringLiteral(":0")) &&
        aconnect(arp + QStringLiteral(":1"), arpReceiver.name() + QStringLiteral(":1"));
    if (!withPeer) {
        std::fprintf(stderr, "alsa_thru: no QMidiArp (%s) to compare with\n",
                     qPrintable(qmidiarpProgram));
    }

    auto devices = createSystemDevices(QStringLiteral("Velmoro"));
    frmMain window(devices);
    window.setEndProgram([] {});
    window.setShowMessage(
        [](const QString& text) { std::fprintf(stderr, "Velmoro: %s\n", qPrintable(text)); });
    QTimer::singleShot(0, &window, [&] {
        MIDISetupForm* setup = window.setupForm();
        setup->ComboMidiIn->setCurrentIndex(
            setup->ComboMidiIn->findText(velmoroSender.sourceEntry()));
        setup->ComboMidiOut->setCurrentIndex(
            setup->ComboMidiOut->findText(velmoroReceiver.destinationEntry()));
        setup->CmdOk->click();
    });
    window.Form_Load();
    window.show();
    if (window.MIDIInput1->DeviceName() != velmoroSender.sourceEntry() ||
        window.MIDIOutput1->DeviceName() != velmoroReceiver.destinationEntry()) {
        std::fprintf(stderr, "alsa_thru: the bench's peer ports did not open\n");
        return 1;
    }
    spinUntil([] { return false; }, 300);  // what start-up sent has come

    for (int round = 0; round < rounds; ++round) {
        for (Path& path : paths) {
            if (&path == &paths[1] && !withPeer) {
                continue;
            }
            runRound(path, direct, notes);
        }
    }
    window.shutdown();

    const Summary velmoro = summarise(paths[0].added);
    const Summary peer = summarise(paths[1].added);
    const Summary through = summarise(paths[2].added);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const unsigned cpus = std::thread::hardware_concurrency();
    std::printf("%u CPUs, %d rounds of %u notes per path, µs added over a direct subscription\n",
                cpus, rounds, notes);
    std::printf("%-10s %8s %8s %8s %6s\n", "", "p50", "p99", "max", "lost");
    for (const Path& path : paths) {
        const Summary s = summarise(path.added);
        std::printf("%-10s %8.0f %8.0f %8.0f %6zu\n", path.name, s.p50, s.p99, s.max, path.lost);
    }
    report.count("cpus", cpus)
        .count("rounds", rounds)
        .count("notes", notes)
        .summary("velmoro", velmoro, "us", 0)
        .summary("qmidiarp", peer, "us", 0)
        .summary("through", through, "us", 0)
        .number("peer_ratio_p50", ratio(velmoro.p50, peer.p50), 2)
        .number("peer_ratio_p99", ratio(velmoro.p99, peer.p99), 2)
        .number("through_ratio_p50", ratio(velmoro.p50, through.p50), 2)
        .count("velmoro_lost", paths[0].lost)
        .count("velmoro_repeated", paths[0].repeated)
        .count("qmidiarp_lost", paths[1].lost)
        .count("through_lost", paths[2].lost)
        .goal("peer_p50", withPeer ? std::optional<bool>(velmoro.p50 <= peer.p50) : std::nullopt)
        .goal("peer_p99", withPeer ? std::optional<bool>(velmoro.p99 <= peer.p99) : std::nullopt)
        .goal("through_p50", velmoro.p50 <= 2 * through.p50);
    report.print();
    return paths[0].lost == 0 && paths[0].repeated == 0 ? 0 : 1;
}
