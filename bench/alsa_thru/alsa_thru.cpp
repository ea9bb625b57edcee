// MIDI thru latency through the ALSA sequencer, side by side with a direct subscription.
//
// A sender client sends numbered notes one at a time, a little apart; its port is connected
// both to Velmoro's input (whose output goes to a second client) and, by aconnect, straight to
// a third client. Each note's time from the send to its delivery at each receiver is taken on
// one sequencer queue's clock (the kernel stamps the delivery), so both paths are timed on every
// message. Under emulation (the test bed's guest) only the ratio of the two means anything.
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
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Numbered messages pass on unchanged on channels 2 to 16 (channel 1 is the selected one).
constexpr auto Channels = NumberedChannels::TwoToSixteen;
constexpr std::uint32_t Count = 1000;
constexpr auto Gap = std::chrono::milliseconds(2);

struct PathResult {
    Summary latency;  // microseconds
    std::size_t lost = 0, repeated = 0;
};

PathResult timed(AlsaPeer& receiver, const std::vector<double>& sentAt) {
    PathResult result;
    const auto messages = receiver.received();
    const auto times = receiver.arrivalStamps();
    std::vector<bool> seen(Count, false);
    std::vector<double> latencies;
    for (std::size_t i = 0; i < messages.size() && i < times.size(); ++i) {
        if (messages[i].size() != 3) {
            continue;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(messages[i].constData());
        const std::uint32_t number = numberOf(bytes[0], bytes[1], bytes[2], Channels);
        if (number >= Count) {
            continue;
        }
        if (seen[number]) {
            ++result.repeated;
            continue;
        }
        seen[number] = true;
        latencies.push_back(times[i] - sentAt[number]);
    }
    result.lost = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), false));
    result.latency = summarise(latencies);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    BenchReport report("alsa_thru");
    if (::access("/dev/snd/seq", R_OK | W_OK) != 0) {
        std::fprintf(stderr,
                     "alsa_thru: no ALSA sequencer here (run it in the test bed's guest)\n");
        report.flag("ran", false);
        report.print();
        return 1;
    }
    AlsaPeer sender(QStringLiteral("bench-sender"));
    AlsaPeer thru(QStringLiteral("bench-thru"));
    AlsaPeer direct(QStringLiteral("bench-direct"));
    if (!sender.ok() || !thru.ok() || !direct.ok()) {
        std::fprintf(stderr, "alsa_thru: the peer clients could not be made\n");
        return 1;
    }
    const int queue = sender.startQueue();
    if (queue < 0 || !thru.stampArrivals(queue) || !direct.stampArrivals(queue)) {
        std::fprintf(stderr, "alsa_thru: no queue to time the deliveries by\n");
        return 1;
    }
    // The direct path, as a user would make it.
    QProcess aconnect;
    aconnect.start(QStringLiteral("aconnect"),
                   {QStringLiteral("bench-sender:0"), QStringLiteral("bench-direct:1")});
    if (!aconnect.waitForFinished(5000) || aconnect.exitCode() != 0) {
        std::fprintf(stderr, "alsa_thru: aconnect failed: %s\n",
                     aconnect.readAllStandardError().constData());
        return 1;
    }

    auto devices = createSystemDevices(QStringLiteral("Velmoro"));
    frmMain window(devices);
    window.setEndProgram([] {});
    window.setShowMessage(
        [](const QString& text) { std::fprintf(stderr, "Velmoro: %s\n", qPrintable(text)); });
    QTimer::singleShot(0, &window, [&] {
        MIDISetupForm* setup = window.setupForm();
        setup->ComboMidiIn->setCurrentIndex(setup->ComboMidiIn->findText(sender.sourceEntry()));
        setup->ComboMidiOut->setCurrentIndex(
            setup->ComboMidiOut->findText(thru.destinationEntry()));
        setup->CmdOk->click();
    });
    window.Form_Load();
    window.show();
    if (window.MIDIInput1->DeviceName() != sender.sourceEntry() ||
        window.MIDIOutput1->DeviceName() != thru.destinationEntry()) {
        std::fprintf(stderr, "alsa_thru: the bench's peer ports did not open\n");
        return 1;
    }
    spinUntil([] { return false; }, 300);  // what start-up sent has come
    thru.clearReceived();
    direct.clearReceived();

    std::vector<double> sentAt(Count);
    std::thread device([&] {
        auto next = Clock::now();
        for (std::uint32_t i = 0; i < Count; ++i) {
            next += Gap;
            std::this_thread::sleep_until(next);
            const auto bytes = numbered(i, Channels);
            sentAt[i] = sender.queueMicros(queue);
            sender.sendBytes({QByteArray(reinterpret_cast<const char*>(bytes.data()), 3)});
        }
    });
    device.join();
    spinUntil([&] { return thru.received().size() >= Count; }, 10000);
    spinUntil([] { return false; }, 200);
    window.shutdown();

    const PathResult velmoro = timed(thru, sentAt);
    const PathResult subscription = timed(direct, sentAt);
    report.count("messages", Count)
        .number("thru_p50_us", velmoro.latency.p50, 0)
        .number("thru_p99_us", velmoro.latency.p99, 0)
        .number("direct_p50_us", subscription.latency.p50, 0)
        .number("direct_p99_us", subscription.latency.p99, 0)
        .number("ratio_p50",
                subscription.latency.p50 > 0 ? velmoro.latency.p50 / subscription.latency.p50 : 0.0,
                2)
        .number("ratio_p99",
                subscription.latency.p99 > 0 ? velmoro.latency.p99 / subscription.latency.p99 : 0.0,
                2)
        .count("thru_lost", velmoro.lost)
        .count("thru_repeated", velmoro.repeated)
        .count("direct_lost", subscription.lost)
        .count("direct_repeated", subscription.repeated);
    report.print();
    return velmoro.lost == 0 && velmoro.repeated == 0 ? 0 : 1;
}
