// SIGTERM and SIGINT reach the window thread as one request, from a handler that does only what
// a signal handler may.
#include "TerminationSignals.h"

#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <csignal>

class TerminationSignalsTest : public QObject {
    Q_OBJECT

private slots:
    void a_burst_of_signals_asks_once_without_blocking_or_touching_errno_data();
    void a_burst_of_signals_asks_once_without_blocking_or_touching_errno();
};

void TerminationSignalsTest::
    a_burst_of_signals_asks_once_without_blocking_or_touching_errno_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TerminationSignalsTest::a_burst_of_signals_asks_once_without_blocking_or_touching_errno() {
    QFETCH(int, signal);
    TerminationSignals termination;
    QSignalSpy requests(&termination, &TerminationSignals::terminationRequested);
    // More signals than the wake pipe holds bytes, all before the window thread looks: a handler
    // that waited for room would never return.
    constexpr int burst = 100'000;
    errno = ENOTTY;
    for (int k = 0; k < burst; ++k) {
        ::raise(signal);
    }
    const int errnoAfter = errno;
    QCOMPARE(errnoAfter, ENOTTY);
    QTRY_COMPARE(requests.count(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(requests.count(), 1);
}

QTEST_GUILESS_MAIN(TerminationSignalsTest)
#include "tst_termination_signals.moc"
