// The ring every queue between two threads is: records and the bytes of system exclusive
// messages that wrap around the end of their storage, a full ring that takes nothing and counts
// it, and one producer and one consumer running side by side.
#include "concurrency/MessageRing.h"

#include <QTest>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A whole system exclusive of size bytes whose data bytes count up from seed.
Bytes exclusive(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size, 0);
    bytes.front() = 0xF0;
    for (std::size_t i = 1; i + 1 < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((seed + i) & 0x7F);
    }
    bytes.back() = 0xF7;
    return bytes;
}

bool push(MessageRing& ring, const Bytes& bytes) {
    if (bytes.front() == 0xF0) {
        return ring.pushExclusive(QueuedMessage::from(std::span(bytes).first(1)), bytes);
    }
    return ring.push(QueuedMessage::from(bytes));
}

// The oldest message as its bytes, taken out of the ring.
Bytes pop(MessageRing& ring) {
    Bytes bytes;
    if (const std::size_t size = ring.frontExclusiveSize()) {
        bytes.resize(size);
        ring.copyFrontExclusive(bytes);
    } else {
        const auto wire = ring.front().wire();
        bytes.assign(wire.begin(), wire.end());
    }
    ring.pop();
    return bytes;
}

}  // namespace

class MessageRingTest : public QObject {
    Q_OBJECT

private slots:
    void messages_come_out_whole_and_in_order_across_the_wrap_data();
    void messages_come_out_whole_and_in_order_across_the_wrap();
    void a_full_ring_takes_nothing_and_counts_it_data();
    void a_full_ring_takes_nothing_and_counts_it();
    void one_producer_and_one_consumer_side_by_side();
};

void MessageRingTest::messages_come_out_whole_and_in_order_across_the_wrap_data() {
    QTest::addColumn<int>("exclusiveSize");
    QTest::addColumn<int>("shortBetween");
    // 4 records and 16 bytes of exclusive storage: every size below wraps at some round, and
    // the short messages between move the records' wrap against the bytes'.
    QTest::newRow("exclusive of 3 bytes, none between") << 3 << 0;
    QTest::newRow("exclusive of 5 bytes, one between") << 5 << 1;
    QTest::newRow("exclusive of 7 bytes, two between") << 7 << 2;
    QTest::newRow("exclusive of 16 bytes, the whole storage") << 16 << 1;
}

void MessageRingTest::messages_come_out_whole_and_in_order_across_the_wrap() {
    QFETCH(int, exclusiveSize);
    QFETCH(int, shortBetween);
    auto ring = MessageRing::create(4, 16);
    QVERIFY(ring);
    for (int round = 0; round < 40; ++round) {
        std::vector<Bytes> sent{
            exclusive(static_cast<std::size_t>(exclusiveSize), static_cast<std::uint8_t>(round))};
        for (int i = 0; i < shortBetween; ++i) {
            sent.push_back({0x90, static_cast<std::uint8_t>(round), static_cast<std::uint8_t>(i)});
        }
        sent.push_back({0xF8});
        for (const Bytes& bytes : sent) {
            QVERIFY2(push(*ring, bytes), qPrintable(QStringLiteral("round %1").arg(round)));
        }
        QCOMPARE(ring->size(), sent.size());
        for (const Bytes& bytes : sent) {
            QCOMPARE(pop(*ring), bytes);
        }
        QVERIFY(ring->empty());
    }
    QCOMPARE(ring->refused(), std::uint64_t{0});
}

void MessageRingTest::a_full_ring_takes_nothing_and_counts_it_data() {
    QTest::addColumn<Bytes>("first");
    QTest::addColumn<Bytes>("refused");
    // 4 records, 16 bytes: the first fills one of them, the next three push beside it.
    QTest::newRow("records full") << Bytes{0x90, 1, 1} << Bytes{0x80, 1, 0};
    QTest::newRow("records full, for an exclusive") << Bytes{0x90, 1, 1} << exclusive(4, 0);
    QTest::newRow("exclusive bytes full") << exclusive(14, 0) << exclusive(6, 1);
}

void MessageRingTest::a_full_ring_takes_nothing_and_counts_it() {
    QFETCH(Bytes, first);
    QFETCH(Bytes, refused);
    auto ring = MessageRing::create(4, 16);
    QVERIFY(ring);
    QVERIFY(push(*ring, first));
    if (first.front() == 0xF0) {
        // Room for records is left; what the bytes' storage cannot take is refused.
        QVERIFY(push(*ring, {0xFE}));
    } else {
        for (int i = 0; i < 3; ++i) {
            QVERIFY(push(*ring, {0xFE}));
        }
        QVERIFY(!ring->hasRoom());
    }
    const std::size_t waiting = ring->size();
    QVERIFY(!push(*ring, refused));
    QVERIFY(!push(*ring, refused));
    QCOMPARE(ring->refused(), std::uint64_t{2});
    QCOMPARE(ring->size(), waiting);  // nothing of it went in
    QCOMPARE(pop(*ring), first);      // which makes room for it
    QVERIFY(push(*ring, refused));
    while (ring->size() > 1) {
        pop(*ring);
    }
    QCOMPARE(pop(*ring), refused);
    QCOMPARE(ring->refused(), std::uint64_t{2});
}

// A long stream of numbered messages of every size, through a ring much smaller than it, from
// one thread to another: each comes out once, whole, in order; what found the ring full was
// counted, and nothing else is missing.
void MessageRingTest::one_producer_and_one_consumer_side_by_side() {
    constexpr std::uint32_t Count = 200000;
    auto ring = MessageRing::create(64, 256);
    QVERIFY(ring);
    const auto message = [](std::uint32_t n) {
        if (n % 7 == 3) {
            return exclusive(3 + n % 50, static_cast<std::uint8_t>(n));
        }
        return Bytes{0x90, static_cast<std::uint8_t>(n & 0x7F),
                     static_cast<std::uint8_t>((n >> 7) & 0x7F)};
    };
    std::vector<std::uint32_t> pushed;
    pushed.reserve(Count);
    std::thread producer([&] {
        for (std::uint32_t n = 0; n < Count; ++n) {
            if (push(*ring, message(n))) {
                pushed.push_back(n);
            }
        }
    });
    std::vector<Bytes> got;
    got.reserve(Count);
    std::uint64_t idle = 0;
    while (got.size() < Count && idle < 50000000) {
        if (ring->empty()) {
            ++idle;
            if (got.size() + ring->refused() >= Count) {
                break;
            }
            continue;
        }
        got.push_back(pop(*ring));
    }
    producer.join();
    while (!ring->empty()) {
        got.push_back(pop(*ring));
    }
    QCOMPARE(got.size() + ring->refused(), std::size_t{Count});
    QCOMPARE(got.size(), pushed.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != message(pushed[i])) {
            QFAIL(qPrintable(QStringLiteral("message %1 came out changed").arg(pushed[i])));
        }
    }
}

QTEST_GUILESS_MAIN(MessageRingTest)
#include "tst_message_ring.moc"
