// The waker every thread that waits in poll() is woken by: two threads, one publishing and
// waking, one clearing and looking, millions of times, and no wake lost.
#include "concurrency/Waker.h"

#include <QTest>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

class WakerTest : public QObject {
    Q_OBJECT

private slots:
    void no_wake_is_lost_between_two_threads();
    void wakes_before_the_look_give_one();
};

// The producer publishes a number and wakes the consumer, then waits until the consumer has
// been woken (not until it has looked), so that the next number is published while the
// consumer clears and looks: the moment a lost wake needs. The consumer looks only after a
// wake. A wake lost leaves a number unseen and no wake to come: the producer's wait then runs
// out, and the test fails at once.
void WakerTest::no_wake_is_lost_between_two_threads() {
    constexpr std::uint64_t Rounds = 2000000;
    constexpr auto Patience = std::chrono::seconds(5);  // far beyond any scheduling delay
    Waker waker;
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> seen{0};
    std::atomic<std::uint64_t> woken{0};
    std::atomic<bool> done{false};

    std::thread consumer([&] {
        pollfd fd{waker.readDescriptor(), POLLIN, 0};
        while (!done.load(std::memory_order_acquire)) {
            if (::poll(&fd, 1, 0) <= 0) {
                continue;
            }
            woken.fetch_add(1, std::memory_order_release);
            waker.clear();
            seen.store(published.load(std::memory_order_acquire), std::memory_order_release);
        }
    });

    std::uint64_t lostAt = 0;
    for (std::uint64_t n = 1; n <= Rounds && lostAt == 0; ++n) {
        const std::uint64_t wokenBefore = woken.load(std::memory_order_acquire);
        // A little later each round, up to the time the consumer takes to clear, so that some
        // numbers are published just as it looks.
        for (std::uint64_t spin = (n * 37) % 256; spin > 0; --spin) {
            [[maybe_unused]] const auto ignored = seen.load(std::memory_order_relaxed);
        }
        published.store(n, std::memory_order_release);
        waker.wake();
        // Woken again, or the number already seen by a look that began before.
        const auto deadline = std::chrono::steady_clock::now() + Patience;
        while (woken.load(std::memory_order_acquire) == wokenBefore &&
               seen.load(std::memory_order_acquire) < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                lostAt = n;
                break;
            }
        }
    }
    // The last number is seen too.
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (lostAt == 0 && seen.load(std::memory_order_acquire) < Rounds) {
        if (std::chrono::steady_clock::now() > deadline) {
            lostAt = Rounds;
        }
    }
    done.store(true, std::memory_order_release);
    consumer.join();
    QVERIFY2(lostAt == 0, qPrintable(QStringLiteral("the wake for number %1 was lost, %2 seen")
                                         .arg(lostAt)
                                         .arg(seen.load())));
}

// Several wakes before the consumer looks make one readable descriptor, which one clear()
// empties; a wake after it makes it readable again.
void WakerTest::wakes_before_the_look_give_one() {
    Waker waker;
    pollfd fd{waker.readDescriptor(), POLLIN, 0};
    QCOMPARE(::poll(&fd, 1, 0), 0);
    for (int i = 0; i < 100000; ++i) {
        waker.wake();  // a full pipe would not block either
    }
    QCOMPARE(::poll(&fd, 1, 0), 1);
    waker.clear();
    QCOMPARE(::poll(&fd, 1, 0), 0);
    waker.wake();
    QCOMPARE(::poll(&fd, 1, 0), 1);
}

QTEST_GUILESS_MAIN(WakerTest)
#include "tst_waker.moc"
