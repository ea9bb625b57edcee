// What the built-in synthesizer plays in one cycle of a sound server (a JACK cycle, a PipeWire
// quantum): the window's sends taken from their ring in order, system exclusive messages kept
// until the cycle has rendered, and what a cycle has no room for left for the next one.
#include "backends/CallbackSends.h"
#include "synth/SynthesizerCycle.h"

#include <QTest>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Only whether the SoundFont is ready matters to a cycle's events.
class LoadingEngine : public SynthesizerEngine {
public:
    bool ready = true;

    bool startAudio(const std::vector<std::string>&, const std::vector<std::string>&,
                    QString*) override {
        return false;
    }
    void stopAudio() override {}
    QString audioDriver() const override { return {}; }
    void setAudioLost(std::function<void(const QString&)>) override {}
    void startLoading(const QString&, std::function<void()>) override {}
    bool isReady() const noexcept override { return ready; }
    bool waitUntilReady(int) const override { return ready; }
    QString loadError() const override { return {}; }
    bool play(std::span<const std::uint8_t>, QString*) override { return true; }
    bool playExclusive(std::span<const std::uint8_t>, QString*) override { return true; }
    void render(float*, float*, int) override {}
    bool renderCycle(std::span<const SynthesizerEvent>, float*, float*, int) noexcept override {
        return ready;
    }
    int program(int) const override { return -1; }
    double sampleRate() const override { return 48000; }
};

class CountingSink : public MidiOutputSink {
public:
    std::uint64_t lostCount = 0;
    void lost(std::uint64_t count) noexcept override { lostCount += count; }
    void failed(const QString&) noexcept override {}
};

// A whole system exclusive of size bytes, its data bytes all fill: told apart by fill.
Bytes exclusive(std::size_t size, std::uint8_t fill) {
    Bytes bytes(size, fill);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

// An event as the bytes the synthesizer plays.
Bytes bytesOf(const SynthesizerEvent& event) {
    if (event.exclusive) {
        return {event.exclusive, event.exclusive + event.exclusiveSize};
    }
    return {event.bytes.begin(), event.bytes.begin() + event.size};
}

std::vector<Bytes> cycleEvents(const SynthesizerCycle& cycle) {
    std::vector<Bytes> events;
    for (std::size_t i = 0; i < cycle.eventCount; ++i) {
        events.push_back(bytesOf(cycle.events[i]));
    }
    return events;
}

const Bytes NoteOn{0x90, 60, 100};
const Bytes NoteOff{0x80, 60, 0};

}  // namespace

class SynthesizerCycleTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        m_engine.ready = true;
        m_sink.lostCount = 0;
        m_cycle = std::make_unique<SynthesizerCycle>();
        m_cycle->engine = &m_engine;
        m_cycle->sends.ring = CallbackSends::createRing();
        QVERIFY(m_cycle->sends.ring);
        m_cycle->sends.sink.store(&m_sink);
    }

    // Short and system exclusive messages in the order they were sent, at the cycle's start.
    void sends_play_in_order_at_the_start_of_the_cycle() {
        const Bytes reset = exclusive(6, 0);
        m_cycle->sends.queue(NoteOn);
        m_cycle->sends.queueExclusive(reset);
        m_cycle->sends.queue(NoteOff);
        m_cycle->takeSends();
        QCOMPARE(cycleEvents(*m_cycle), (std::vector<Bytes>{NoteOn, reset, NoteOff}));
        for (std::size_t i = 0; i < m_cycle->eventCount; ++i) {
            QCOMPARE(m_cycle->events[i].frame, 0u);
        }
        QVERIFY(m_cycle->sends.ring->empty());
        // Thru's events come after them, at the frame they arrived.
        QVERIFY(m_cycle->add(17, NoteOn));
        QCOMPARE(m_cycle->events[3].frame, 17u);
        QCOMPARE(m_sink.lostCount, 0u);
    }

    // Sends made while the SoundFont loads stay in the ring until it is ready.
    void sends_wait_while_the_sound_font_loads() {
        m_engine.ready = false;
        m_cycle->sends.queue(NoteOn);
        m_cycle->sends.queueExclusive(exclusive(8, 1));
        m_cycle->takeSends();
        QVERIFY(!m_cycle->ready);
        QCOMPARE(m_cycle->eventCount, std::size_t{0});
        QVERIFY(!m_cycle->sends.ring->empty());

        m_engine.ready = true;
        m_cycle->takeSends();
        QVERIFY(m_cycle->ready);
        QCOMPARE(cycleEvents(*m_cycle), (std::vector<Bytes>{NoteOn, exclusive(8, 1)}));
    }

    // What a cycle has no room left for waits, in order, for the next cycle; the cycle before
    // keeps the bytes it plays.
    void what_finds_no_room_waits_for_the_next_cycle_data() {
        QTest::addColumn<std::vector<Bytes>>("sends");
        QTest::addColumn<std::size_t>("firstCycle");  // how many the first cycle plays
        const std::size_t half = DefaultMaxExclusiveSize / 2 + 1;
        std::vector<Bytes> large{exclusive(half, 1), exclusive(half, 2), NoteOff};
        QTest::newRow("exclusive bytes") << large << std::size_t{1};
        std::vector<Bytes> many(SynthesizerCycle::EventsPerCycle + 2, NoteOn);
        many.back() = NoteOff;
        QTest::newRow("events") << many << SynthesizerCycle::EventsPerCycle;
    }
    void what_finds_no_room_waits_for_the_next_cycle() {
        QFETCH(std::vector<Bytes>, sends);
        QFETCH(std::size_t, firstCycle);
        for (const Bytes& bytes : sends) {
            if (bytes.front() == 0xF0) {
                m_cycle->sends.queueExclusive(bytes);
            } else {
                m_cycle->sends.queue(bytes);
            }
        }
        m_cycle->takeSends();
        const std::vector<Bytes> first = cycleEvents(*m_cycle);
        QCOMPARE(first, (std::vector<Bytes>(sends.begin(), sends.begin() + firstCycle)));
        // A full cycle takes nothing more from thru either.
        if (m_cycle->eventCount == SynthesizerCycle::EventsPerCycle) {
            QVERIFY(!m_cycle->add(0, NoteOff));
        }
        m_cycle->takeSends();
        QCOMPARE(cycleEvents(*m_cycle),
                 (std::vector<Bytes>(sends.begin() + firstCycle, sends.end())));
        QVERIFY(m_cycle->sends.ring->empty());
        QCOMPARE(m_sink.lostCount, 0u);
    }

    // One no cycle has room for is dropped and counted; what follows it still plays.
    void an_exclusive_larger_than_any_cycle_is_counted_lost() {
        m_cycle->sends.queueExclusive(exclusive(DefaultMaxExclusiveSize + 2, 3));
        m_cycle->sends.queue(NoteOn);
        m_cycle->takeSends();
        QCOMPARE(m_sink.lostCount, 1u);
        QCOMPARE(cycleEvents(*m_cycle), (std::vector<Bytes>{NoteOn}));
    }

    // The window never waits on a full ring: each send it has no room for is counted lost.
    void a_full_ring_counts_each_send_lost() {
        constexpr std::size_t Sent = (std::size_t{1} << 16) + 10;
        for (std::size_t i = 0; i < Sent; ++i) {
            m_cycle->sends.queue(NoteOn);
        }
        QVERIFY(m_sink.lostCount > 0);
        std::size_t taken = 0;
        while (!m_cycle->sends.ring->empty()) {
            m_cycle->takeSends();
            taken += m_cycle->eventCount;
        }
        QCOMPARE(taken + m_sink.lostCount, Sent);
    }

private:
    LoadingEngine m_engine;
    CountingSink m_sink;
    std::unique_ptr<SynthesizerCycle> m_cycle;  // its events are too large for the stack
};

QTEST_GUILESS_MAIN(SynthesizerCycleTest)
#include "tst_synthesizer_cycle.moc"
