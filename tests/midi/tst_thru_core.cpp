// Thru in a device thread, with no server: the core is given the events of a cycle and an
// output, and what it writes, what it leaves to the window, what it holds back and what the port
// judges are checked event by event.
#include "backends/MidiBackend.h"
#include "thru/DeviceThru.h"
#include "thru/ThruCore.h"

#include <QStringList>
#include <QTest>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// What the core did, one letter a call, in order: W written to the output, F refused by the
// output for want of room, E a system exclusive written, R the port told of a message the
// device passed on or dropped itself, Q a short message queued for the window, X a system
// exclusive queued for the window, J handed to the port to judge, L dropped as too large.
struct Log {
    QString calls;
    std::vector<std::uint32_t> writtenFrames;
};

class FakePort : public MidiInputSink, public DeviceThru {
public:
    explicit FakePort(Log* log) : m_log(log) {}

    std::uint64_t received(std::span<const std::uint8_t>) noexcept override {
        m_log->calls += u'J';
        return 0;
    }
    std::uint64_t receivedExclusive(std::span<const std::uint8_t>) noexcept override {
        m_log->calls += u'X';
        return queued();
    }
    void exclusiveTooLarge() noexcept override { m_log->calls += u'L'; }
    void lost(std::uint64_t) noexcept override {}
    void failed(const QString&) noexcept override {}
    DeviceThru* deviceThru() noexcept override { return withThru ? this : nullptr; }

    bool receiving() const noexcept override { return isReceiving; }
    std::uint64_t handled() const noexcept override { return handledCount; }
    ThruRules rules() const noexcept override { return published; }
    std::uint64_t receivedShortMessage(std::span<const std::uint8_t>,
                                       bool routed) noexcept override {
        m_log->calls += routed ? u'R' : u'Q';
        return routed ? 0 : queued();
    }
    void cycleEnded() noexcept override { ++cyclesEnded; }
    void missed(std::uint64_t, std::uint64_t, bool) noexcept override {}

    bool withThru = true;
    bool isReceiving = true;
    bool queueFull = false;
    std::uint64_t handledCount = 0;
    ThruRules published{true, 0, true};
    int cyclesEnded = 0;

private:
    std::uint64_t queued() { return queueFull ? 0 : ++m_queued; }

    Log* m_log;
    std::uint64_t m_queued = 0;
};

class FakeOutput : public ThruOutput {
public:
    explicit FakeOutput(Log* log) : m_log(log) {}

    bool write(std::uint32_t frame, std::span<const std::uint8_t>) noexcept override {
        return take(frame, u'W');
    }
    bool writeExclusive(std::uint32_t frame, std::span<const std::uint8_t>) noexcept override {
        return take(frame, u'E');
    }
    std::size_t maxExclusiveSize() const noexcept override { return largestExclusive; }

    int room = -1;  // writes it takes before it has no room; -1: no end
    std::size_t largestExclusive = DefaultMaxExclusiveSize;

private:
    bool take(std::uint32_t frame, char16_t call) {
        if (room == 0) {
            m_log->calls += u'F';
            return false;
        }
        if (room > 0) {
            --room;
        }
        m_log->calls += call;
        m_log->writtenFrames.push_back(frame);
        return true;
    }

    Log* m_log;
};

// A cycle's events, each at ten frames after the one before.
class Events : public ThruEventSource {
public:
    explicit Events(std::vector<Bytes> events) : m_events(std::move(events)) {}
    bool next(ThruEvent* event) noexcept override {
        if (m_next == m_events.size()) {
            return false;
        }
        *event = {m_events[m_next], static_cast<std::uint32_t>(10 * m_next)};
        ++m_next;
        return true;
    }

private:
    std::vector<Bytes> m_events;
    std::size_t m_next = 0;
};

// "90 3C 40 | F8" as events.
std::vector<Bytes> parse(const QString& stream) {
    std::vector<Bytes> events;
    for (const QString& event : stream.split(u'|', Qt::SkipEmptyParts)) {
        Bytes bytes;
        for (const QString& byte : event.split(u' ', Qt::SkipEmptyParts)) {
            bytes.push_back(static_cast<std::uint8_t>(byte.toUInt(nullptr, 16)));
        }
        events.push_back(bytes);
    }
    return events;
}

// A core following one port, with one output; a cycle runs through pass().
struct Bed {
    Bed() { core.follow(&port, port.deviceThru()); }
    std::uint32_t pass(const char* stream) {
        Events events(parse(QString::fromLatin1(stream)));
        return core.passCycle(events, &output);
    }

    Log log;
    FakePort port{&log};
    FakeOutput output{&log};
    ThruCore core;
};

}  // namespace

class ThruCoreTest : public QObject {
    Q_OBJECT

private slots:
    void each_event_meets_its_fate_data();
    void each_event_meets_its_fate();
    void what_was_held_back_passes_once_the_window_has_handled_it();
    void a_new_input_holds_nothing_back();
    void events_read_one_by_one_meet_the_rules_of_their_moment();
    void a_sink_that_only_takes_messages_gets_every_event_as_it_came();
};

void ThruCoreTest::each_event_meets_its_fate_data() {
    QTest::addColumn<QString>("events");
    QTest::addColumn<bool>("patchListFilled");
    QTest::addColumn<bool>("thruOn");  // the rules' enabled, and the port receiving
    QTest::addColumn<bool>("hasOutput");
    QTest::addColumn<int>("room");
    QTest::addColumn<int>("largestExclusive");
    QTest::addColumn<bool>("queueFull");
    QTest::addColumn<QString>("fates");  // one group of calls an event

    // Channel 1 is selected throughout.
    QTest::newRow("the rules pass other channels, drop the selected one's controllers")
        << "91 3C 40 | B0 07 10 | B1 07 10 | 90 3C 40 | F8 | F0 01 F7" << true << true << true << -1
        << 65536 << false << "WR R WR WR WR E";
    QTest::newRow("a program change for the patch list holds back what follows")
        << "C0 05 | 91 3C 40 | F0 01 F7 | B0 07 10 | F8" << true << true << true << -1 << 65536
        << false << "Q Q X Q Q";
    QTest::newRow("a program change before the patch list is filled passes on")
        << "C0 05 | 91 3C 40" << false << true << true << -1 << 65536 << false << "WR WR";
    QTest::newRow("a malformed event goes to the port and holds nothing back")
        << "90 3C | 90 3C 40 | F7 | 80 3C 00" << true << true << true << -1 << 65536 << false
        << "J WR J WR";
    QTest::newRow("a system exclusive larger than the output takes is dropped")
        << "F0 01 02 03 F7 | 90 3C 40 | F0 01 F7" << true << true << true << -1 << 4 << false
        << "L WR E";
    QTest::newRow("a message finding no room goes the window's way, and what follows")
        << "90 3C 40 | 90 3D 40 | 90 3E 40 | F0 01 F7" << true << true << true << 1 << 65536
        << false << "WR FQ Q X";
    QTest::newRow("a system exclusive finding no room goes the window's way")
        << "F0 01 F7 | 90 3C 40" << true << true << true << 0 << 65536 << false << "FX Q";
    QTest::newRow("thru off: everything goes the window's way")
        << "90 3C 40 | B0 07 10 | F0 01 F7 | 90 3C" << true << false << true << -1 << 65536 << false
        << "Q Q X J";
    QTest::newRow("no output of the device's own: likewise")
        << "90 3C 40 | F0 01 F7" << true << true << false << -1 << 65536 << false << "Q X";
    QTest::newRow("a message the window's queue had no room for holds nothing back")
        << "C0 05 | 91 3C 40" << true << true << true << -1 << 65536 << true << "Q WR";
}

void ThruCoreTest::each_event_meets_its_fate() {
    QFETCH(QString, events);
    QFETCH(bool, patchListFilled);
    QFETCH(bool, thruOn);
    QFETCH(bool, hasOutput);
    QFETCH(int, room);
    QFETCH(int, largestExclusive);
    QFETCH(bool, queueFull);
    QFETCH(QString, fates);

    Log log;
    FakePort port(&log);
    port.published = {thruOn, 0, patchListFilled};
    port.isReceiving = thruOn;
    port.queueFull = queueFull;
    FakeOutput output(&log);
    output.room = room;
    output.largestExclusive = static_cast<std::size_t>(largestExclusive);
    ThruCore core;
    core.follow(&port, &port);
    const std::vector<Bytes> parsed = parse(events);
    Events source(parsed);

    QCOMPARE(core.passCycle(source, hasOutput ? &output : nullptr),
             static_cast<std::uint32_t>(parsed.size()));
    QCOMPARE(log.calls, QString(fates).remove(u' '));
    QCOMPARE(port.cyclesEnded, 1);
    // What was written went at the frame it came in.
    const QStringList groups = fates.split(u' ');
    std::vector<std::uint32_t> expectedFrames;
    for (qsizetype i = 0; i < groups.size(); ++i) {
        if (groups[i].contains(u'W') || groups[i].contains(u'E')) {
            expectedFrames.push_back(static_cast<std::uint32_t>(10 * i));
        }
    }
    QCOMPARE(log.writtenFrames, expectedFrames);
}

void ThruCoreTest::what_was_held_back_passes_once_the_window_has_handled_it() {
    Bed bed;
    bed.pass("C0 05 | 91 3C 40");  // queued as 1 and 2
    QCOMPARE(bed.log.calls, QStringLiteral("QQ"));

    // The window has handled the program change but not what it held back.
    bed.port.handledCount = 1;
    QVERIFY(!bed.core.releaseHold());
    bed.pass("91 3D 40");  // 3
    QCOMPARE(bed.log.calls, QStringLiteral("QQQ"));
    QVERIFY(bed.core.holding());

    bed.port.handledCount = 3;
    QVERIFY(bed.core.releaseHold());  // the device thread writes the window's sends first
    QVERIFY(!bed.core.releaseHold());
    bed.pass("91 3E 40 | F0 01 F7");
    QCOMPARE(bed.log.calls, QStringLiteral("QQQWRE"));
    QCOMPARE(bed.port.cyclesEnded, 3);
}

void ThruCoreTest::a_new_input_holds_nothing_back() {
    Bed bed;
    bed.pass("C0 05");
    QVERIFY(bed.core.holding());
    FakePort next(&bed.log);
    bed.core.follow(&next, &next);
    QVERIFY(!bed.core.holding());
    bed.pass("91 3C 40");
    QCOMPARE(bed.log.calls, QStringLiteral("QWR"));
}

// A thread that reads its events one at a time (the ALSA MIDI thread) takes the rules as they
// are published at each one.
void ThruCoreTest::events_read_one_by_one_meet_the_rules_of_their_moment() {
    Bed bed;
    const Bytes control{0xB0, 7, 16};
    bed.core.arrived({control, 0}, &bed.output);
    bed.port.published.channel = 1;  // another channel selected: channel 1's controllers pass
    bed.core.arrived({control, 0}, &bed.output);
    bed.port.published.enabled = false;
    bed.core.arrived({control, 0}, &bed.output);
    QCOMPARE(bed.log.calls, QStringLiteral("RWRQ"));
    QCOMPARE(bed.port.cyclesEnded, 0);  // the thread says when its turn ends
    bed.core.cycleEnded();
    QCOMPARE(bed.port.cyclesEnded, 1);
}

void ThruCoreTest::a_sink_that_only_takes_messages_gets_every_event_as_it_came() {
    Bed bed;
    bed.port.withThru = false;
    bed.core.follow(&bed.port, bed.port.deviceThru());
    QCOMPARE(bed.pass("90 3C 40 | F0 01 F7 | 90 3C | C0 05"), std::uint32_t{4});
    QCOMPARE(bed.log.calls, QStringLiteral("JJJJ"));
    QVERIFY(!bed.core.releaseHold());
    QCOMPARE(bed.port.cyclesEnded, 0);
}

QTEST_GUILESS_MAIN(ThruCoreTest)
#include "tst_thru_core.moc"
