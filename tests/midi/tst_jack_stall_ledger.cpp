// The ledger of stalls: the process callback is held up (by a client of the test's own that
// runs before it in the graph and busy-waits) while a stream goes through the program's JACK
// thru to a peer. What the program says it missed
// accounts for what that peer finds missing, net of what a pair of peers wired straight to each
// other lost in the same run, and it never says more was lost than may have been.
#include "CycleHog.h"
#include "ExactJackPeer.h"
#include "PortTesting.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr std::chrono::milliseconds SummaryInterval{500};

// How long a report says Velmoro did not run, in milliseconds ("40 ms", "2.0 s"), and how
// closely the text can say it; nullopt when it says no time.
struct SaidDuration {
    double ms = 0;
    double roundedBy = 0;
};
std::optional<SaidDuration> saidDuration(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("(\\d+(?:\\.\\d+)?) (ms|s)(?: in all)? \\("));
    const auto m = pattern.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const bool seconds = m.captured(2) == QStringLiteral("s");
    return SaidDuration{m.captured(1).toDouble() * (seconds ? 1000.0 : 1.0), seconds ? 50.0 : 0.5};
}

}  // namespace

class JackStallLedgerTest : public QObject {
    Q_OBJECT

private slots:
    void what_is_said_accounts_for_what_a_peer_misses_data();
    void what_is_said_accounts_for_what_a_peer_misses();
};

void JackStallLedgerTest::what_is_said_accounts_for_what_a_peer_misses_data() {
    QTest::addColumn<int>("busyMs");
    QTest::addColumn<int>("everyCycles");
    QTest::addColumn<int>("cycles");
    // Whether the server runs the other clients' cycles throughout, as it does for a short hold:
    // then the cycles said are what the peer misses. For a long one jackd runs the graph only
    // now and then, so the peer misses less than what may have been lost.
    QTest::addColumn<bool>("othersRunOn");
    QTest::newRow("40 ms every 200 cycles") << 40 << 200 << 2000 << true;
    QTest::newRow("2 s once") << 2000 << 400 << 800 << false;
}

void JackStallLedgerTest::what_is_said_accounts_for_what_a_peer_misses() {
    QFETCH(int, busyMs);
    QFETCH(int, everyCycles);
    QFETCH(int, cycles);
    QFETCH(bool, othersRunOn);
    constexpr int PerCycle = 100;
    const int Cycles = cycles;
    auto jack = JackBackend::create(QStringLiteral("VelmoroLedger"));
    QVERIFY2(jack, "no JACK server: this test needs the \"jack\" fixture");
    const QByteArray ourInput = (jack->clientName() + QStringLiteral(":in")).toUtf8();
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(std::move(jack));

    ExactJackPeer sender(QStringLiteral("ledger-sender"));
    ExactJackPeer receiver(QStringLiteral("ledger-receiver"));
    ExactJackPeer controlSender(QStringLiteral("control-sender"));
    ExactJackPeer controlReceiver(QStringLiteral("control-receiver"));
    for (ExactJackPeer* peer : {&sender, &receiver, &controlSender, &controlReceiver}) {
        QVERIFY2(peer->start(), qPrintable(peer->lastError()));
    }
    CycleHog hog(QStringLiteral("ledger-hog"));
    QVERIFY2(hog.start(), qPrintable(hog.lastError()));
    QVERIFY2(controlSender.connectOut(controlReceiver.inputPort()),
             qPrintable(controlSender.lastError()));

    MidiInput input(devices);
    // Summaries as the program says them, only more often: the test need not wait out 5 s.
    input.setStallSummaryInterval(SummaryInterval);
    MidiOutput output(devices);
    std::vector<ReportedError> reports;
    connect(&input, &MidiInput::ErrorRaised, [&](int code, const QString& text) {
        if (code != int(MidiPortError::Notice)) {
            reports.push_back({code, text});
        }
    });
    connect(&input, &MidiInput::MessagesWaiting, [&] {
        while (input.QueuedCount() > 0) {
            input.setCommand(MidiInput::CommandDrop);  // thru passed them on in the cycle
        }
    });
    QVERIFY(selectByPortName(input, *devices, sender.outputPort()) >= 0 &&
            selectByPortName(output, *devices, receiver.inputPort()) >= 0);
    output.setCommand(MidiOutput::CommandOpen);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    // Channel 1 selected: the stream on channel 2 passes on in the cycle it arrives.
    input.publishThruRules({true, 0, true});
    QTest::qWait(200);
    QVERIFY(reports.empty());

    QVERIFY(receiver.recordCount() && controlReceiver.recordCount());
    QVERIFY2(hog.connectTo(ourInput), qPrintable(hog.lastError()));
    hog.stall(std::chrono::milliseconds(busyMs), static_cast<std::uint32_t>(everyCycles));
    QVERIFY(sender.startFlood(PerCycle, Cycles, 1) &&
            controlSender.startFlood(PerCycle, Cycles, 1));
    // The window thread's event loop runs meanwhile, as the program's does: the peers' calls
    // block.
    QTest::qWait(static_cast<int>(qint64{Cycles} * sender.bufferSize() * 1000 /
                                  std::max<quint32>(sender.sampleRate(), 1)) +
                 busyMs * (Cycles / everyCycles));
    const auto sent = sender.waitForFlood();
    const auto controlSent = controlSender.waitForFlood();
    QVERIFY(sent && controlSent);
    hog.stall(std::chrono::milliseconds(0), 0);
    // What is still gathered is said within the summary's interval.
    QTest::qWait(static_cast<int>(SummaryInterval.count()) + 1000);
    const auto got = receiver.stats();
    const auto controlGot = controlReceiver.stats();
    QVERIFY(got && controlGot);

    const qint64 missing = static_cast<qint64>(sent->sent) - static_cast<qint64>(got->received);
    const qint64 controlMissing =
        static_cast<qint64>(controlSent->sent) - static_cast<qint64>(controlGot->received);
    // Each hold is said with its length, within a period of the server's cycles of it (the
    // cycle held up ends late by what it was held, the next starts on time).
    const double periodMs =
        1000.0 * sender.bufferSize() / std::max<quint32>(sender.sampleRate(), 1);
    QStringList lengthsWrong;
    qint64 saidCycles = 0;
    int stalls = 0;
    int holdsSaid = 0;  // stalls said with the length of a hold
    QString said;
    static const QRegularExpression saidCyclesPattern(
        QStringLiteral("\\((\\d+) cycles? of the JACK server"));
    static const QRegularExpression stallCount(
        QStringLiteral("^(?:Since then, )?(\\d+) (?:more stalls|times)"));
    for (const ReportedError& report : reports) {
        said += report.text + u'\n';
        QCOMPARE(report.code, int(MidiPortError::MessagesLost));
        QVERIFY2(!report.text.contains(QStringLiteral("was lost")), qPrintable(report.text));
        const auto m = saidCyclesPattern.match(report.text);
        QVERIFY2(m.hasMatch(), qPrintable(report.text));
        saidCycles += m.captured(1).toLongLong();
        const auto n = stallCount.match(report.text);
        const int holds = n.hasMatch() ? n.captured(1).toInt() : 1;
        stalls += holds;
        const std::optional<SaidDuration> length = saidDuration(report.text);
        QVERIFY2(length, qPrintable(report.text));
        // A loaded machine adds stalls of its own beside the holds: each report's length must
        // agree with the cycles it names, and the holds must be there with theirs.
        const double tolerance = holds * periodMs + length->roundedBy;
        const double cyclesMs = static_cast<double>(m.captured(1).toLongLong()) * periodMs;
        if (std::abs(length->ms - cyclesMs) > tolerance) {
            lengthsWrong << QStringLiteral("%1 ms said for %2 cycles of %3 ms (give or take %4)")
                                .arg(length->ms)
                                .arg(m.captured(1))
                                .arg(periodMs)
                                .arg(tolerance);
        }
        if (std::abs(length->ms - holds * busyMs) <= tolerance) {
            holdsSaid += holds;
        }
    }
    const qint64 net = missing - controlMissing;
    const QString ledger =
        QStringLiteral(
            "sent %1, received %2; control sent %3, received %4; net missing %5; said "
            "%6 cycles (%7 events) in %8 stalls:\n%9")
            .arg(sent->sent)
            .arg(got->received)
            .arg(controlSent->sent)
            .arg(controlGot->received)
            .arg(net)
            .arg(saidCycles)
            .arg(saidCycles * PerCycle)
            .arg(stalls)
            .arg(said);
    qInfo("%s", qPrintable(ledger));
    // Each hold is counted, and a short one said in milliseconds.
    QVERIFY2(stalls >= Cycles / everyCycles / 2, qPrintable(ledger));
    QVERIFY2(!reports.empty(), qPrintable(ledger));
    if (busyMs < 1000) {
        QVERIFY2(reports[0].text.contains(QStringLiteral(" ms ")), qPrintable(ledger));
    }
    QVERIFY2(lengthsWrong.isEmpty(),
             qPrintable(lengthsWrong.join(QStringLiteral("; ")) + u'\n' + ledger));
    QVERIFY2(holdsSaid >= Cycles / everyCycles / 2,
             qPrintable(QStringLiteral("only %1 stalls said with a hold's length of %2 ms\n")
                            .arg(holdsSaid)
                            .arg(busyMs) +
                        ledger));
    // Every event the peer misses fell in a cycle said to be missed (the one that ended late
    // among them), give or take a cycle a stall.
    QVERIFY2(net <= (saidCycles + stalls) * PerCycle, qPrintable(ledger));
    if (othersRunOn) {
        QVERIFY2(net > 0 && net >= (saidCycles - stalls) * PerCycle, qPrintable(ledger));
    }
}

QTEST_GUILESS_MAIN(JackStallLedgerTest)
#include "tst_jack_stall_ledger.moc"
