// Which gaps between two cycles of the JACK client are cycles it missed. The figures are those
// the servers gave: jackd's dummy driver at 256 frames, PipeWire's JACK at 1024, both at 48 kHz.
#include "backends/jack/CycleGap.h"

#include <QTest>

class CycleGapTest : public QObject {
    Q_OBJECT

private slots:
    void missed_cycles_data();
    void missed_cycles();
    void a_cycle_run_long_after_its_start_is_the_servers_lateness_data();
    void a_cycle_run_long_after_its_start_is_the_servers_lateness();
};

void CycleGapTest::missed_cycles_data() {
    QTest::addColumn<quint32>("frameGap");
    QTest::addColumn<quint64>("wallMicroseconds");
    QTest::addColumn<quint32>("frames");
    QTest::addColumn<quint64>("cycles");
    QTest::addColumn<quint64>("microseconds");

    QTest::newRow("one cycle after the other")
        << 256u << quint64{5333} << 256u << quint64{0} << quint64{0};
    QTest::newRow("the same cycle again") << 0u << quint64{0} << 1024u << quint64{0} << quint64{0};
    QTest::newRow("a late start of the next cycle")
        << 256u << quint64{9000} << 256u << quint64{0} << quint64{0};
    // A process callback busy for 40 ms: the server went on for 6 more cycles.
    QTest::newRow("busy for 40 ms on jackd")
        << 1792u << quint64{37334} << 256u << quint64{6} << quint64{32000};
    QTest::newRow("stopped for 2 s on jackd")
        << 96256u << quint64{2005341} << 256u << quint64{375} << quint64{2000000};
    QTest::newRow("stopped for 2 s on PipeWire")
        << 96256u << quint64{2005334} << 1024u << quint64{93} << quint64{1984000};
    // PipeWire's graph changing drivers as a client with audio ports comes or goes.
    QTest::newRow("frame counter back by 38 s")
        << 4293138432u << quint64{36241} << 1024u << quint64{0} << quint64{0};
    QTest::newRow("frame counter on by 37 s in 2 ms")
        << 1782784u << quint64{1646} << 1024u << quint64{0} << quint64{0};
    QTest::newRow("frame counter on by a day in one cycle")
        << 4184817u * 1024u << quint64{21333} << 1024u << quint64{0} << quint64{0};
    // The server itself stood still as long as we did: nothing passed anyone by.
    QTest::newRow("the whole server stopped for 2 s")
        << 256u << quint64{2000000} << 256u << quint64{0} << quint64{0};
    QTest::newRow("no cycle length") << 256u << quint64{5333} << 0u << quint64{0} << quint64{0};
}

void CycleGapTest::missed_cycles() {
    QFETCH(quint32, frameGap);
    QFETCH(quint64, wallMicroseconds);
    QFETCH(quint32, frames);
    QFETCH(quint64, cycles);
    QFETCH(quint64, microseconds);
    const CycleGap gap = missedCycles(frameGap, wallMicroseconds, frames, 48000);
    QCOMPARE(gap.cycles, cycles);
    QCOMPARE(gap.microseconds, microseconds);
}

void CycleGapTest::a_cycle_run_long_after_its_start_is_the_servers_lateness_data() {
    QTest::addColumn<quint64>("lateMicroseconds");
    QTest::addColumn<bool>("onTime");
    // 256 frames at 48 kHz: 5333 us a cycle.
    QTest::newRow("at its start") << quint64{0} << true;
    QTest::newRow("within its cycle") << quint64{5000} << true;
    QTest::newRow("a cycle late") << quint64{5334} << false;
    // After a pause of the server, the cycles it owes come back to back, seconds after their
    // starts.
    QTest::newRow("catching up after a pause") << quint64{4'000'000} << false;
}

void CycleGapTest::a_cycle_run_long_after_its_start_is_the_servers_lateness() {
    QFETCH(quint64, lateMicroseconds);
    QFETCH(bool, onTime);
    const std::uint64_t start = 1'000'000'000;
    QCOMPARE(startedOnTime(start + lateMicroseconds, start, 256, 48000), onTime);
    // A start the clock has not reached yet (its jitter) is on time.
    QVERIFY(startedOnTime(start, start + 10, 256, 48000));
}

QTEST_GUILESS_MAIN(CycleGapTest)
#include "tst_cycle_gap.moc"
