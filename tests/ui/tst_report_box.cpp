// The one box that says what went wrong: reports that come while it is up wait for it and are
// said together in one box after it, never in a box of their own beside it.

#include "ReportBox.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace {
/// The message boxes on screen now.
int boxesUp() {
    // Hidden boxes and other top-level windows add 0, so a box that was closed but not yet deleted
    // is not counted.
    int up = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        up += qobject_cast<QMessageBox*>(widget) && widget->isVisible() ? 1 : 0;
    }
    return up;
}

/// Everything a box says, its details included.
QString wordsOf(const QMessageBox* box) {
    // The labels are searched through all levels of children. The details are added separately
    // because QMessageBox shows them in a text field, not in a label.
    QStringList words;
    for (const auto* label : box->findChildren<QLabel*>()) {
        words << label->text();
    }
    return words.join(QLatin1Char('\n')) + QLatin1Char('\n') + box->detailedText();
}
}  // namespace

// The first test replaces the showing of a box by a function and so sees texts and nesting
// exactly. The other two let real boxes come up and act on them from timers, which run in the
// event loop of the box.
class ReportBoxTest : public QObject {
    Q_OBJECT

private slots:
    void reports_while_a_box_is_up_are_said_in_one_box_after_it_data();
    void reports_while_a_box_is_up_are_said_in_one_box_after_it();
    void never_two_boxes_on_screen_and_every_word_reaches_the_user();
    void silenced_it_closes_its_box_and_says_nothing_more();
};

void ReportBoxTest::reports_while_a_box_is_up_are_said_in_one_box_after_it_data() {
    // Each box shown raises the reports of its row, as handlers running in its event loop do.
    QTest::addColumn<QList<QStringList>>("raisedWhileUp");
    // The texts of all boxes in the order shown; the entry at index i of the column above is
    // raised while box i is up.
    QTest::addColumn<QStringList>("boxes");

    QTest::newRow("nothing more") << QList<QStringList>{{}} << QStringList{"first"};
    QTest::newRow("one report waits for the box")
        << QList<QStringList>{{"second"}, {}} << QStringList{"first", "second"};
    // The middle report has a blank line of its own and still counts as one, so the heading says 3
    // and not 4.
    QTest::newRow("reports of any kind, said together")
        << QList<QStringList>{{"lost", "gone\n\nthe cable was pulled", "no such address"}, {}}
        << QStringList{"first",
                       "While the last box was up, 3 more reports came:\n\nlost\n\ngone\n\nthe "
                       "cable was pulled\n\nno such address"};
    // Three equal reports shrink to one text with its count. As one text is left, the heading
    // about more reports is missing too.
    QTest::newRow("the same words three times, said once")
        << QList<QStringList>{{"gone", "gone", "gone"}, {}}
        << QStringList{"first", "gone (3 times)"};
    // Box 0 raises b and c, which box 1 says together. Box 1 raises d, which comes alone and
    // without a heading in box 2.
    QTest::newRow("reports while the gathered box is up wait for it in turn")
        << QList<QStringList>{{"b", "c"}, {"d"}, {}}
        << QStringList{"first", "While the last box was up, 2 more reports came:\n\nb\n\nc", "d"};
}

void ReportBoxTest::reports_while_a_box_is_up_are_said_in_one_box_after_it() {
    QFETCH(QList<QStringList>, raisedWhileUp);
    QFETCH(QStringList, boxes);
    QWidget owner;
    ReportBox reports(&owner);
    QStringList shown;
    // Counts the show calls that have not returned. A box opened from inside another would bring
    // it to 2.
    int depth = 0;
    int deepest = 0;
    // Returning from this function stands for the user closing the box.
    reports.setShow([&](const QString& text) {
        deepest = std::max(deepest, ++depth);
        // Taken before the text is appended, so the first box gets index 0 and raises the first
        // list of its row.
        const qsizetype box = shown.size();
        shown << text;
        QVERIFY(reports.isUp());
        if (box < raisedWhileUp.size()) {
            for (const QString& report : raisedWhileUp[box]) {
                // Called while the outer say() is still showing a box, so it may only store the
                // report. Showing it here would enter this function again and raise deepest to 2.
                reports.say(report);
            }
        }
        --depth;
    });

    reports.say(QStringLiteral("first"));

    // Compared right after say() returns: by then the waiting reports must have been shown too,
    // not left for a later event.
    QCOMPARE(shown, boxes);
    QCOMPARE(deepest, 1);
    QVERIFY(!reports.isUp());
}

void ReportBoxTest::never_two_boxes_on_screen_and_every_word_reaches_the_user() {
    QWidget owner;
    owner.show();
    ReportBox reports(&owner);
    QStringList raised;
    for (int i = 1; i <= 8; ++i) {
        raised << QStringLiteral("report %1 of 8").arg(i);
    }
    QStringList read;  // every box's words, as each came up
    QStringList titles;
    QList<QMessageBox::StandardButtons> buttons;
    int mostUp = 0;
    QTimer user;
    // Plays the user. say() blocks while a box is up, so only a timer running in the box's event
    // loop can read and close it.
    user.setInterval(5);
    QObject::connect(&user, &QTimer::timeout, [&] {
        mostUp = std::max(mostUp, boxesUp());
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            return;
        }
        // True for the first box alone, as nothing has been read yet. All eight reports are raised
        // before that box is closed.
        if (read.isEmpty()) {
            for (const QString& text : raised) {
                reports.say(text);  // while the first box is up
            }
            // Counted again at once, since a second box opened by say() could be gone by the next
            // tick.
            mostUp = std::max(mostUp, boxesUp());
        }
        // Everything is read before the click, which closes the box.
        read << wordsOf(box);
        titles << box->windowTitle();
        buttons << box->standardButtons();
        box->button(QMessageBox::Ok)->click();
    });
    user.start();

    reports.say(QStringLiteral("the first report"));
    user.stop();

    QCOMPARE(mostUp, 1);
    // Two boxes for nine reports: the first one alone, then the eight that waited.
    QCOMPARE(read.size(), 2);
    QCOMPARE(titles, (QStringList{"Velmoro", "Velmoro"}));
    QCOMPARE(buttons, (QList<QMessageBox::StandardButtons>{QMessageBox::Ok, QMessageBox::Ok}));
    QVERIFY(read[0].contains(QStringLiteral("the first report")));
    for (const QString& text : raised) {
        QVERIFY2(read[1].contains(text), qPrintable(text + " is missing from: " + read[1]));
    }
    // The box lists its first reports itself; all of them are under its details.
    QVERIFY2(read[1].contains(QStringLiteral("The rest is under Show Details.")),
             qPrintable(read[1]));
    qInfo().noquote() << "8 reports while a box was up: at most" << mostUp
                      << "box on screen, then one box saying all 8";
}

void ReportBoxTest::silenced_it_closes_its_box_and_says_nothing_more() {
    QWidget owner;
    owner.show();
    ReportBox reports(&owner);
    int shown = 0;
    // Fires while the box below is up. The report is raised before the silence, so there is a
    // waiting one to drop as well as a box to close.
    QTimer::singleShot(50, [&] {
        reports.say(QStringLiteral("gathered, then dropped"));
        reports.silence();
    });
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget()) {
            ++shown;
        }
    });
    watch.start();
    // Nobody clicks this box. say() can return only because silence() closes it.
    reports.say(QStringLiteral("up when the program ends"));
    watch.stop();
    // Shows that a box really was up; without it, the checks that none is left would also pass if
    // none had ever come.
    QVERIFY(shown > 0);
    QCOMPARE(boxesUp(), 0);
    QVERIFY(!reports.isUp());
    reports.say(QStringLiteral("after the end"));  // returns at once: no box
    QCOMPARE(boxesUp(), 0);
}

QTEST_MAIN(ReportBoxTest)
#include "tst_report_box.moc"
