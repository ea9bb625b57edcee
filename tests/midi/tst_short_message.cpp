/*
 * Checks two conversions as tables of cases: a status with two data values into the bytes that go
 * on the wire, and typed text into a 16-bit whole number. Qt Test runs each slot ending in _data
 * first, then calls the slot of the same name without that ending once per row. The two share only
 * the column names and types, so QFETCH must repeat both exactly.
 */
#include "message/ShortMessage.h"

#include <QTest>

class TestShortMessage : public QObject {
    Q_OBJECT

private slots:
    void wire_bytes_follow_the_status_data();
    void wire_bytes_follow_the_status();
    void text_becomes_a_whole_number_data();
    void text_becomes_a_whole_number();
};

void TestShortMessage::wire_bytes_follow_the_status_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("data1");
    QTest::addColumn<int>("data2");
    QTest::addColumn<QList<int>>("wire");

    QTest::newRow("note on") << 0x90 << 60 << 100 << QList<int>{0x90, 60, 100};
    QTest::newRow("note off ch 16") << 0x8F << 60 << 0 << QList<int>{0x8F, 60, 0};
    QTest::newRow("control change") << 0xB0 << 10 << 64 << QList<int>{0xB0, 10, 64};
    // The unused 99 is deliberately not zero, so a second data byte sent by mistake would show up
    // in the comparison.
    QTest::newRow("program change has one data byte") << 0xC3 << 5 << 99 << QList<int>{0xC3, 5};
    QTest::newRow("channel pressure has one data byte") << 0xD0 << 7 << 9 << QList<int>{0xD0, 7};
    QTest::newRow("pitch bend") << 0xE0 << 0 << 64 << QList<int>{0xE0, 0, 64};
    QTest::newRow("time code quarter frame") << 0xF1 << 3 << 9 << QList<int>{0xF1, 3};
    QTest::newRow("song position") << 0xF2 << 1 << 2 << QList<int>{0xF2, 1, 2};
    QTest::newRow("song select") << 0xF3 << 4 << 9 << QList<int>{0xF3, 4};
    QTest::newRow("tune request") << 0xF6 << 1 << 2 << QList<int>{0xF6};
    QTest::newRow("timing clock") << 0xF8 << 1 << 2 << QList<int>{0xF8};
    QTest::newRow("active sensing") << 0xFE << 0 << 0 << QList<int>{0xFE};
    QTest::newRow("reset") << 0xFF << 0 << 0 << QList<int>{0xFF};
    // Clamping differs from keeping the low seven bits, which would turn 200 into 72 and 300 into
    // 44.
    QTest::newRow("data above 127 is clamped") << 0x90 << 200 << 300 << QList<int>{0x90, 127, 127};
    QTest::newRow("negative data is clamped") << 0x90 << -5 << -30000 << QList<int>{0x90, 0, 0};
    QTest::newRow("a data byte is no status") << 0x7F << 1 << 2 << QList<int>{};
    // The low byte of -112 is 0x90, as is that of 0x190 below: cutting the status to a byte before
    // checking its range would send a note on for both.
    QTest::newRow("negative status") << -112 << 1 << 2 << QList<int>{};
    QTest::newRow("status beyond a byte") << 0x190 << 1 << 2 << QList<int>{};
    QTest::newRow("system exclusive is no short message") << 0xF0 << 1 << 2 << QList<int>{};
    QTest::newRow("end of exclusive") << 0xF7 << 1 << 2 << QList<int>{};
    QTest::newRow("undefined system common") << 0xF5 << 1 << 2 << QList<int>{};
    QTest::newRow("undefined real time") << 0xFD << 1 << 2 << QList<int>{};
}

void TestShortMessage::wire_bytes_follow_the_status() {
    QFETCH(int, status);
    QFETCH(int, data1);
    QFETCH(int, data2);
    QFETCH(QList<int>, wire);
    // Every value in the table fits in 16 bits, from -30000 to 400, so the casts change none of
    // them.
    const WireBytes bytes =
        wireBytes(static_cast<std::int16_t>(status), static_cast<std::int16_t>(data1),
                  static_cast<std::int16_t>(data2));
    QList<int> got;
    // A refused status has size 0, so the list stays empty and matches the empty rows.
    for (std::size_t i = 0; i < bytes.size; ++i) {
        got << bytes.bytes[i];
    }
    QCOMPARE(got, wire);
}

void TestShortMessage::text_becomes_a_whole_number_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");

    QTest::newRow("plain") << "60" << 60;
    QTest::newRow("blanks around") << " 12 " << 12;
    QTest::newRow("blank") << "" << 0;
    QTest::newRow("spaces only") << "   " << 0;
    QTest::newRow("lone minus") << "-" << 0;
    QTest::newRow("lone point") << "." << 0;
    QTest::newRow("letters") << "abc" << 0;
    QTest::newRow("number then letters") << "12abc" << 0;
    // Rounding half to even would give 2 here, and adding a half then rounding down would give 0
    // for -0.5 in the next row.
    QTest::newRow("half rounds away from zero") << "2.5" << 3;
    QTest::newRow("negative half") << "-0.5" << -1;
    QTest::newRow("fraction below half") << "7.49" << 7;
    QTest::newRow("leading point") << ".6" << 1;
    QTest::newRow("trailing point") << "5." << 5;
    QTest::newRow("plus sign") << "+9" << 9;
    QTest::newRow("above 16 bits") << "99999" << 32767;
    QTest::newRow("below 16 bits") << "-40000" << -32768;
    QTest::newRow("exponent is no plain number") << "1e3" << 0;
    QTest::newRow("hex is no plain number") << "0x10" << 0;
    QTest::newRow("inf") << "inf" << 0;
    QTest::newRow("two signs") << "--1" << 0;
    QTest::newRow("inner blank") << "1 2" << 0;
    // 400 digits exceed even the range of a double, yet the result must still be the upper limit,
    // unlike the word inf, which gives 0.
    QTest::newRow("huge") << QString(400, u'9') << 32767;
}

void TestShortMessage::text_becomes_a_whole_number() {
    QFETCH(QString, text);
    QFETCH(int, number);
    QCOMPARE(int(wholeNumberFromText(text)), number);
}

QTEST_APPLESS_MAIN(TestShortMessage)
#include "tst_short_message.moc"
