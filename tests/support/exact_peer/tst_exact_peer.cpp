// Two exact peers wired to each other directly: what one sends arrives at the other byte for byte,
// in order, on the very frame it was sent. That direct wire is the floor any JACK path through
// the program is held to, so the peer itself must add nothing, repeat nothing and lose nothing.
#include "ExactJackPeer.h"

#include <QTest>

#include <optional>
#include <vector>

using Cycle = std::vector<ExactJackPeer::TimedEvent>;
using Arrival = ExactJackPeer::Arrival;

Q_DECLARE_METATYPE(std::vector<Cycle>)

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

QByteArray sysex(int size) {
    QByteArray message(size, char(0x11));
    message.front() = char(0xf0);
    message.back() = char(0xf7);
    return message;
}

}  // namespace

// How QCOMPARE shows a list of arrivals: "frame:bytes ...", long messages cut short.
static char* toString(const std::vector<Arrival>& arrivals) {
    QByteArray text;
    for (const Arrival& arrival : arrivals) {
        const QByteArray bytes = arrival.bytes.size() > 8
                                     ? arrival.bytes.left(4).toHex() + "..(" +
                                           QByteArray::number(arrival.bytes.size()) + " bytes)"
                                     : arrival.bytes.toHex();
        text += QByteArray::number(arrival.absFrame) + ':' + bytes + ' ';
    }
    return qstrdup(text.constData());
}

class ExactPeerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        m_sender.emplace(QStringLiteral("velmoro-exact-sender"));
        m_receiver.emplace(QStringLiteral("velmoro-exact-receiver"));
        QVERIFY2(m_sender->start(), qPrintable(m_sender->lastError()));
        QVERIFY2(m_receiver->start(), qPrintable(m_receiver->lastError()));
        QVERIFY2(m_sender->connectOut(m_receiver->inputPort()), qPrintable(m_sender->lastError()));
    }

    void cleanupTestCase() {
        if (m_receiver) {
            QCOMPARE(m_receiver->quit(), 0);
        }
        if (m_sender) {
            QCOMPARE(m_sender->quit(), 0);
        }
    }

    void init() {
        QVERIFY(m_receiver->recordLines());
        m_receiver->clearReceived();
    }

    void streams_arrive_exactly_on_their_frames_data() {
        QTest::addColumn<std::vector<Cycle>>("cycles");
        QTest::newRow("note on and off")
            << std::vector<Cycle>{{{0, hex("903c64")}, {10, hex("803c00")}}};
        QTest::newRow("empty event") << std::vector<Cycle>{{{20, {}}}};
        QTest::newRow("32000-byte SysEx") << std::vector<Cycle>{{{0, sysex(32000)}}};
        QTest::newRow("several at one offset") << std::vector<Cycle>{
            {{5, hex("903c64")}, {5, hex("f8")}, {5, {}}, {5, hex("c005")}, {5, hex("b0077f")}}};
        QTest::newRow("first and last frame")
            << std::vector<Cycle>{{{0, hex("fa")}, {255, hex("fc")}}};
        QTest::newRow("consecutive cycles") << std::vector<Cycle>{
            {{0, hex("913c64")}}, {{128, hex("f0010203f7")}}, {}, {{255, hex("813c40")}}};
    }

    void streams_arrive_exactly_on_their_frames() {
        QFETCH(std::vector<Cycle>, cycles);
        QCOMPARE(m_sender->bufferSize(), 256u);
        const std::vector<quint32> frames = m_sender->sendCycles(cycles);
        QVERIFY2(frames.size() == cycles.size(), qPrintable(m_sender->lastError()));
        std::vector<Arrival> expected;
        for (std::size_t i = 0; i < cycles.size(); ++i) {
            if (i > 0) {
                QVERIFY2(frames[i] > frames[i - 1], "each cycle line has a cycle of its own");
            }
            for (const ExactJackPeer::TimedEvent& event : cycles[i]) {
                expected.push_back({frames[i] + event.offset, event.bytes});
            }
        }
        QVERIFY2(m_receiver->waitForReceived(expected.size()), qPrintable(m_receiver->lastError()));
        // Whatever else might still come would have arrived within these cycles.
        QVERIFY(m_sender->idle(2));
        QVERIFY(m_receiver->stats());
        QCOMPARE(m_receiver->received(), expected);
    }

    void idle_cycles_separate_events() {
        const std::optional<quint32> first = m_sender->sendCycle({{0, hex("903c64")}});
        QVERIFY(first);
        QVERIFY(m_sender->idle(3));
        const std::optional<quint32> second = m_sender->sendCycle({{0, hex("803c00")}});
        QVERIFY(second);
        QVERIFY(*second - *first >= 4 * m_sender->bufferSize());
        QVERIFY(m_receiver->waitForReceived(2));
        QCOMPARE(m_receiver->received(),
                 (std::vector<Arrival>{{*first, hex("903c64")}, {*second, hex("803c00")}}));
    }

    // The largest event the port takes arrives whole; one byte more is refused, and the rest of
    // that cycle line goes nowhere either.
    void an_event_too_large_is_refused_whole() {
        const std::optional<std::size_t> largest = m_sender->maxEventSize();
        QVERIFY2(largest && *largest >= 32000, qPrintable(m_sender->lastError()));
        const int size = static_cast<int>(*largest);
        QVERIFY(!m_sender->sendCycle({{0, hex("903c64")}, {1, sysex(size + 1)}}));
        QCOMPARE(m_sender->lastError(), QStringLiteral("cycle 1 was not sent: error reserve"));
        const std::optional<quint32> frame = m_sender->sendCycle({{3, sysex(size)}});
        QVERIFY2(frame, qPrintable(m_sender->lastError()));
        QVERIFY(m_receiver->waitForReceived(1));
        QVERIFY(m_sender->idle(2));
        QVERIFY(m_receiver->stats());
        QCOMPARE(m_receiver->received(), (std::vector<Arrival>{{*frame + 3, sysex(size)}}));
    }

    void bad_lines_are_answered_and_change_nothing_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("answer");
        QTest::newRow("unknown") << "play 60"
                                 << "error unknown command";
        QTest::newRow("odd hex") << "cycle 0:903"
                                 << "error bad event 0:903 (want OFFSET:HEX)";
        QTest::newRow("not hex") << "cycle 0:90zz"
                                 << "error bad hex 90zz";
        QTest::newRow("no offset") << "cycle :90"
                                   << "error bad offset in :90";
        QTest::newRow("beyond the cycle") << "cycle 256:90"
                                          << "error offset 256 is beyond the cycle of 256 frames";
        QTest::newRow("going back") << "cycle 9:90 8:80"
                                    << "error offset 8 comes before 9: offsets must not decrease";
        QTest::newRow("bad flood") << "flood 0 10"
                                   << "error usage: flood EVENTS_PER_CYCLE CYCLES [CHANNEL 0..15]";
        QTest::newRow("no port") << "connect-out nowhere:in"
                                 << "error no port nowhere:in";
    }

    void bad_lines_are_answered_and_change_nothing() {
        QFETCH(QString, line);
        QFETCH(QString, answer);
        QCOMPARE(m_sender->command(line), std::optional<QString>(answer));
        const std::optional<quint32> frame = m_sender->sendCycle({{1, hex("fe")}});
        QVERIFY2(frame, qPrintable(m_sender->lastError()));
        QVERIFY(m_receiver->waitForReceived(1));
        QCOMPARE(m_receiver->received(), (std::vector<Arrival>{{*frame + 1, hex("fe")}}));
    }

    // The counts that floods are judged by: numbers 0 1 2, then 1 2 again (a burst repeated),
    // 3, 5 before 4 (4 late), and a clock byte that is no flood event.
    void counts_tell_repeats_gaps_and_disorder() {
        QVERIFY(m_receiver->recordCount());
        Cycle events;
        for (const char* number :
             {"0000", "0001", "0002", "0001", "0002", "0003", "0005", "0004"}) {
            events.push_back({0, hex("90") + hex(number)});
        }
        events.push_back({0, hex("f8")});
        QVERIFY(m_sender->sendCycle(events));
        const std::optional<ExactJackPeer::Stats> stats = m_receiver->waitForStats(9);
        QVERIFY2(stats, qPrintable(m_receiver->lastError()));
        QCOMPARE(stats->toString(), QStringLiteral("received=9 repeats=2 gaps=1 missing=0 "
                                                   "disorder=1 xruns=0 overflow=0 other=1"));
        QVERIFY(m_receiver->received().empty());
    }

    // An xrun (a cycle the machine ran late) repeats or drops a cycle's events whatever the
    // clients do, so a flood that saw one proves nothing about the peer and is run again.
    void a_flood_arrives_complete() {
        constexpr int attempts = 5;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            QVERIFY(m_receiver->recordCount());
            const std::optional<ExactJackPeer::FloodResult> flood = m_sender->flood(500, 200, 3);
            QVERIFY2(flood, qPrintable(m_sender->lastError()));
            QCOMPARE(flood->sent, quint64(100000));
            QCOMPARE(flood->refused, quint64(0));
            // On a direct wire everything has arrived by the end of the cycle it was sent in.
            QVERIFY(m_sender->idle(2));
            const std::optional<ExactJackPeer::Stats> stats = m_receiver->stats();
            QVERIFY2(stats, qPrintable(m_receiver->lastError()));
            if (flood->xruns == 0 && stats->xruns == 0) {
                QVERIFY2(stats->received == 100000 && stats->other == 0 && stats->clean(),
                         qPrintable(stats->toString()));
                return;
            }
            qWarning("flood %d of %d ran into an xrun, so it is run again: %s", attempt, attempts,
                     qPrintable(stats->toString()));
        }
        QFAIL("every flood ran into an xrun: the machine is too busy to tell");
    }

private:
    std::optional<ExactJackPeer> m_sender;
    std::optional<ExactJackPeer> m_receiver;
};

QTEST_GUILESS_MAIN(ExactPeerTest)
#include "tst_exact_peer.moc"
