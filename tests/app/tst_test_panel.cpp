// The test panel: the texts of its boxes on their way to the wire, the click and the held
// button, and the rule that keeps the time from going below 0.
#define QTEST_QPA_MOUSE_HANDLING
#include "PlayingWindow.h"

#include "main/WrappingCheckBox.h"
#include "port/MidiOutput.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

// Drives the test panel's widgets and compares the messages that come out. A box's text travels to
// a field of MIDIOutput1 and on to a Sent record of status, two data bytes and time, and the table
// test checks both ends. takeSent() hands over the record and empties it, so the tests that look
// at messages call it just before their action to drop whatever setup left there. Each run builds
// its own PlayingWindow, so no test depends on another having run first.
class TestPanelTest : public QObject {
    Q_OBJECT

private slots:
    void click_test_sends_the_typed_note();
    // Qt Test finds the rows by name: the slot ending in _data fills the table for the slot with
    // the same name without it, so the two must be renamed together.
    void box_texts_become_fields_and_wire_bytes_data();
    void box_texts_become_fields_and_wire_bytes();
    void mouse_test_holds_the_note_while_the_button_is_down_data();
    void mouse_test_holds_the_note_while_the_button_is_down();
    void the_release_uses_the_pitch_at_release_time();
    void the_time_goes_with_the_note_but_not_with_the_release();
    void mouse_test_2_sends_nothing();
    void a_time_below_zero_becomes_zero_data();
    void a_time_below_zero_becomes_zero();
    void typing_a_negative_time_ends_at_zero();
    void the_check_box_caption_keeps_its_size_and_shows_whole();
};

void TestPanelTest::click_test_sends_the_typed_note() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    TestPanel& t = w.testPanel();
    QCOMPARE(t.TextPitch->text(), QStringLiteral("60"));
    QCOMPARE(t.TextVelocity->text(), QStringLiteral("120"));
    QCOMPARE(t.TextTime->text(), QStringLiteral("0"));
    QVERIFY(t.CheckNoteOff->isChecked());
    w.takeSent();
    QTest::mouseClick(t.Command1, Qt::LeftButton);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{144, 60, 120, 0}}));

    w.controls().ScrollMIDIChannel->setValue(15);
    w.takeSent();
    QTest::mouseClick(t.Command1, Qt::LeftButton);
    // The channel goes into the low four bits of the status: 144 + 15 = 159.
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{159, 60, 120, 0}}));
}

void TestPanelTest::box_texts_become_fields_and_wire_bytes_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("field");   // the port field the text became
    QTest::addColumn<int>("onWire");  // the data byte or time that reached the device

    struct Case {
        const char* text;
        int field;
        // For the time rows this holds the time that goes out, so it may exceed 127.
        int dataByte;
    };
    // Text that is no number becomes 0; fractions round half away from zero; values beyond 16
    // bits are held at its limits; the wire carries data bytes 0 to 127 only.
    const Case cases[] = {{"", 0, 0},      {"-", 0, 0},           {".", 0, 0},
                          {"abc", 0, 0},   {" 12 ", 12, 12},      {"2.5", 3, 3},
                          {"-0.5", -1, 0}, {"99999", 32767, 127}, {"-40000", -32768, 0},
                          {"1e3", 0, 0},   {"200", 200, 127}};
    for (const char* box : {"TextPitch", "TextVelocity"}) {
        for (const Case& c : cases) {
            // The box name is part of the row name because both boxes run the same texts.
            QTest::addRow("%s \"%s\"", box, c.text)
                << QString::fromLatin1(box) << QString::fromLatin1(c.text) << c.field << c.dataByte;
        }
    }
    // The time is not a data byte: it goes with the message as it is. A text below 0 has
    // already become "0" when the note is sent.
    const Case times[] = {
        {"", 0, 0},       {"-", 0, 0},   {".", 0, 0},      {"abc", 0, 0},
        {" 12 ", 12, 12}, {"2.5", 3, 3}, {"-0.5", 0, 0},   {"99999", 32767, 32767},
        {"-40000", 0, 0}, {"1e3", 0, 0}, {"250", 250, 250}};
    for (const Case& c : times) {
        QTest::addRow("TextTime \"%s\"", c.text)
            << QStringLiteral("TextTime") << QString::fromLatin1(c.text) << c.field << c.dataByte;
    }
}

void TestPanelTest::box_texts_become_fields_and_wire_bytes() {
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(int, field);
    QFETCH(int, onWire);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // The lookup goes by object name, so the "box" column must match the names given to the
    // widgets.
    auto* edit = w.window->findChild<QLineEdit*>(box);
    QVERIFY(edit);
    edit->setText(text);
    w.takeSent();
    QTest::mouseClick(w.testPanel().Command1, Qt::LeftButton);

    const std::vector<Sent> sent = w.takeSent();
    QCOMPARE(sent.size(), 1u);
    // Starts from the panel's opening values; the branches below replace only the part whose box
    // was edited, so a change leaking into another field fails too.
    Sent expected{144, 60, 120, 0};
    MidiOutput& port = *w.window->MIDIOutput1;
    if (box == QLatin1String("TextPitch")) {
        // The port keeps the value from before the limit to a data byte: "99999" reads 32767 here
        // while 127 goes out. The int() gives both sides the one type QCOMPARE needs.
        QCOMPARE(int(port.Data1()), field);
        expected.data1 = onWire;
    } else if (box == QLatin1String("TextVelocity")) {
        QCOMPARE(int(port.Data2()), field);
        expected.data2 = onWire;
    } else {
        QCOMPARE(int(port.Time()), field);
        expected.time = onWire;
    }
    QCOMPARE(sent.front(), expected);
}

void TestPanelTest::mouse_test_holds_the_note_while_the_button_is_down_data() {
    QTest::addColumn<bool>("noteOff");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("checked, left button") << true << Qt::LeftButton;
    QTest::newRow("checked, right button") << true << Qt::RightButton;
    QTest::newRow("unchecked") << false << Qt::LeftButton;
}

void TestPanelTest::mouse_test_holds_the_note_while_the_button_is_down() {
    QFETCH(bool, noteOff);
    QFETCH(Qt::MouseButton, button);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    TestPanel& t = w.testPanel();
    t.CheckNoteOff->setChecked(noteOff);
    w.takeSent();
    QTest::mousePress(t.Test, button);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{144, 60, 120, 0}}));
    QTest::mouseRelease(t.Test, button);
    // The release is a note-on with velocity 0, which MIDI treats as a note-off. With the box
    // unchecked, the release must send nothing.
    const std::vector<Sent> release =
        noteOff ? std::vector<Sent>{{144, 60, 0, 0}} : std::vector<Sent>{};
    QCOMPARE(w.takeSent(), release);
}

// The pitch is read again from the box when the button comes up, not remembered from the press:
// pressing at 60 and typing 64 gives a release for 64.
void TestPanelTest::the_release_uses_the_pitch_at_release_time() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    TestPanel& t = w.testPanel();
    w.takeSent();
    QTest::mousePress(t.Test, Qt::LeftButton);
    t.TextPitch->setText(QStringLiteral("64"));
    QTest::mouseRelease(t.Test, Qt::LeftButton);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{144, 60, 120, 0}, {144, 64, 0, 0}}));
}

// Only the press carries the 250; the release goes out with time 0 although the box still holds
// 250.
void TestPanelTest::the_time_goes_with_the_note_but_not_with_the_release() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    TestPanel& t = w.testPanel();
    t.TextTime->setText(QStringLiteral("250"));
    w.takeSent();
    QTest::mousePress(t.Test, Qt::LeftButton);
    QTest::mouseRelease(t.Test, Qt::LeftButton);
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{144, 60, 120, 250}, {144, 60, 0, 0}}));
}

void TestPanelTest::mouse_test_2_sends_nothing() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    QTest::mouseClick(w.testPanel().Command2, Qt::LeftButton);
    QVERIFY(w.takeSent().empty());
}

void TestPanelTest::a_time_below_zero_becomes_zero_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    // clang-format off
    QTest::newRow("minus five") << "-5" << "0";
    QTest::newRow("minus one half") << "-0.5" << "0";
    // Would round to 0, so this row shows that the sign is judged before any rounding.
    QTest::newRow("minus a little") << "-0.001" << "0";
    QTest::newRow("two and a half") << "2.5" << "2.5";
    // Equal to zero, not below it, so the text stays as typed.
    QTest::newRow("minus zero") << "-0" << "-0";
    // Must survive, or a number beginning with a minus could not be typed at all.
    QTest::newRow("a lone minus") << "-" << "-";
    QTest::newRow("blank") << "" << "";
    QTest::newRow("letters") << "-abc" << "-abc";
    QTest::newRow("blanks around") << " -7 " << "0";
    QTest::newRow("beyond 16 bits") << "-99999" << "0";
    // clang-format on
}

void TestPanelTest::a_time_below_zero_becomes_zero() {
    QFETCH(QString, text);
    QFETCH(QString, after);
    PlayingWindow w;
    QLineEdit* time = w.testPanel().TextTime;
    // Created after the window, so it counts only the changes made from here on.
    QSignalSpy changes(time, &QLineEdit::textChanged);
    time->setText(text);  // pasted in one piece
    QCOMPARE(time->text(), after);
    // One signal for the text set, and a second when the rule replaces it: "-5" gives 2, "2.5"
    // gives 1. A third would mean that writing the "0" set off another replacement.
    QCOMPARE(changes.count(), after == text || text.isEmpty() ? 1 : 2);
}

void TestPanelTest::typing_a_negative_time_ends_at_zero() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    QLineEdit* time = w.testPanel().TextTime;
    time->setFocus();
    // With the old "0" selected, the first key replaces it. The box then goes from "-" to "-5" and
    // only then to "0"; were the lone minus already turned into "0", the 5 would land behind it as
    // "05".
    time->selectAll();
    QTest::keyClicks(time, QStringLiteral("-5"));
    QCOMPARE(time->text(), QStringLiteral("0"));
}

void TestPanelTest::the_check_box_caption_keeps_its_size_and_shows_whole() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    auto* box = qobject_cast<WrappingCheckBox*>(w.testPanel().CheckNoteOff);
    QVERIFY(box);
    QCOMPARE(box->font().pointSizeF(), 8.25);
    QCOMPARE(box->size(), QSize(73, 30));
    // Too long for one line in the box's own font: it wraps, and every line lies inside the box.
    const QRectF caption = box->captionRect();
    // toAlignedRect() rounds outward to whole pixels, so a caption that overhangs by a fraction of
    // a pixel fails as well.
    QVERIFY2(box->rect().contains(caption.toAlignedRect()),
             qPrintable(QStringLiteral("caption %1,%2 %3x%4")
                            .arg(caption.x())
                            .arg(caption.y())
                            .arg(caption.width())
                            .arg(caption.height())));
    // Taller than one line of the font means that the caption really wrapped.
    QVERIFY(caption.height() > QFontMetricsF(box->font()).height());
}

// The tests use widgets, so they need the application object this macro creates, not the one
// without a GUI.
QTEST_MAIN(TestPanelTest)
#include "tst_test_panel.moc"
