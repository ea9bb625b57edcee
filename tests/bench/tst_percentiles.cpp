// The one percentile the benchmarks report by: the nearest rank, and a value of the caller's for
// a set without values.
#include "Percentiles.h"

#include <QTest>

#include <vector>

// Checks percentile() and summarise() against values worked out by hand: a table of shares from 0
// to 1 over sets with values, and a separate test for empty sets.
class PercentilesTest : public QObject {
    Q_OBJECT

private slots:
    void nearest_rank_data() {
        QTest::addColumn<std::vector<double>>("values");
        QTest::addColumn<double>("share");
        QTest::addColumn<double>("expected");
        // Holds 1 to 100, so each value equals its rank: share 0.5 gives rank 50 and so the value
        // 50.
        const std::vector<double> hundred = [] {
            std::vector<double> v;
            for (int i = 100; i >= 1; --i) {
                v.push_back(i);  // unsorted on purpose
            }
            return v;
        }();
        QTest::newRow("least") << hundred << 0.0 << 1.0;
        QTest::newRow("median of an even count is the lower middle") << hundred << 0.5 << 50.0;
        QTest::newRow("99th of a hundred") << hundred << 0.99 << 99.0;
        QTest::newRow("largest") << hundred << 1.0 << 100.0;
        QTest::newRow("one value") << std::vector<double>{7} << 0.99 << 7.0;
        // 0.5 of three values is 1.5, rounded up to rank 2; sorted as 1, 5, 9, that is 5.
        QTest::newRow("median of three") << std::vector<double>{9, 1, 5} << 0.5 << 5.0;
    }
    void nearest_rank() {
        QFETCH(std::vector<double>, values);
        QFETCH(double, share);
        QFETCH(double, expected);
        QCOMPARE(percentile(values, share), expected);
    }

    void no_values_give_the_callers_value() {
        QCOMPARE(percentile({}, 0.99), 0.0);
        // The third argument is what an empty set returns; without it the result is 0.
        QCOMPARE(percentile({}, 0.5, -1), -1.0);
        const Summary none = summarise({});
        QCOMPARE(none.p50, 0.0);
        QCOMPARE(none.max, 0.0);
    }
};

QTEST_APPLESS_MAIN(PercentilesTest)
#include "tst_percentiles.moc"
