// Text that other programs and libraries choose (device, client and port names, error texts) is
// shown as the characters it is: never read as markup, in a box, a list or an accessible name.
#include "LoopbackDevices.h"
#include "ModalDriver.h"
#include "frmMain.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "setup/MIDISetupForm.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

namespace {
// A rich-text reader would drop the tags and show only "BIG" and "x", so a check that finds this
// whole string again proves that nobody read it as markup.
const QString Markup = QStringLiteral("<h1>BIG</h1><i>x");

struct Box {
    Qt::TextFormat format;
    QString text;
    QString informativeText;
    // Copied out as values, because the box is closed right after it is recorded and the checks
    // run later.
    QList<Qt::TextFormat> labelFormats;  // of every label in the box that shows text
};

// Plays the user: "Ok" in MIDI Setup, and "OK" in every message box, which is recorded.
struct User {
    QTimer timer;
    QList<Box> boxes;
    // Runs inside MIDI Setup just before its "Ok"; left empty, the dialog is accepted as it
    // stands.
    std::function<void(MIDISetupForm*)> beforeOk;

    User() {
        timer.setInterval(5);
        // A modal dialog runs an event loop of its own, so this timer still fires while the call
        // that opened the dialog has not returned. Each tick handles at most one dialog, the
        // active one.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                Box seen{box->textFormat(), box->text(), box->informativeText(), {}};
                for (const QLabel* label : box->findChildren<QLabel*>()) {
                    // The icon of a message box is a label too, with no text. Counting it would
                    // spoil the count of two in the "details" row.
                    if (!label->text().isEmpty()) {
                        seen.labelFormats << label->textFormat();
                    }
                }
                boxes << seen;
                box->button(QMessageBox::Ok)->click();
            } else if (auto* setup = qobject_cast<MIDISetupForm*>(modal)) {
                if (beforeOk) {
                    beforeOk(setup);
                }
                setup->CmdOk->click();
            }
        });
        timer.start();
    }
};
}  // namespace

class OutsideTextTest : public QObject {
    Q_OBJECT

private slots:
    void boxes_show_outside_text_as_plain_text_data();
    void boxes_show_outside_text_as_plain_text();
    void lists_and_accessible_values_show_the_names_as_they_are();
};

void OutsideTextTest::boxes_show_outside_text_as_plain_text_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("an input device that stops working") << "input fails";
    QTest::newRow("an output device that cannot open") << "output gone";
    QTest::newRow("a library's error text in the details") << "details";
}

// Each row brings outside text into a box by another route: a device failing, a device gone at
// "Ok", or a report emitted by hand. The checks on the recorded box are then shared.
void OutsideTextTest::boxes_show_outside_text_as_plain_text() {
    QFETCH(QString, how);
    LoopbackDevices devices;
    auto a = devices.backend->addOutput(Markup);
    auto b = devices.backend->addOutput(QStringLiteral("B ") + Markup);
    auto c = devices.backend->addInput(Markup);
    frmMain window(devices.registry);
    window.setEndProgram([] {});
    User user;
    if (how == QStringLiteral("output gone")) {
        // The device goes after the list was filled, so entry 2 still names it and "Ok" tries to
        // open an output that is no longer there.
        user.beforeOk = [&](MIDISetupForm* setup) {
            devices.backend->removeOutput(QStringLiteral("B ") + Markup);
            setup->ComboMidiOut->setCurrentIndex(2);
        };
    }
    window.Form_Load();
    window.show();
    QString expected;
    if (how == QStringLiteral("input fails")) {
        c->fail(QStringLiteral("<b>gone</b> <a href=\"file:///etc/passwd\">link</a>"));
        expected = Markup;
    } else if (how == QStringLiteral("output gone")) {
        expected = QStringLiteral("B ") + Markup;
    } else {
        // arg() puts the name in both places marked %1. The blank line divides the report: "Lead
        // ..." is expected in the box's text and "Details: ..." in its informative text.
        emit window.MIDIInput1->ErrorRaised(3, QStringLiteral("Lead <u>%1</u>\n\nDetails: %1 "
                                                              "<img src=\"/etc/x.png\">")
                                                   .arg(Markup));
        expected = Markup;
    }
    QTRY_COMPARE(user.boxes.size(), 1);
    user.timer.stop();
    // This refers into the list, which must not grow from here on; the timer was stopped first for
    // that reason.
    const Box& box = user.boxes[0];
    QCOMPARE(box.format, Qt::PlainText);
    QVERIFY2(box.text.contains(expected), qPrintable(box.text));
    // Without this, a box with no recorded label would pass the loop below unchecked.
    QVERIFY(!box.labelFormats.isEmpty());
    for (Qt::TextFormat format : box.labelFormats) {
        QCOMPARE(format, Qt::PlainText);
    }
    if (how == QStringLiteral("details")) {
        QCOMPARE(box.labelFormats.size(), 2);  // the text and the informative text
        QCOMPARE(box.informativeText,
                 QStringLiteral("Details: %1 <img src=\"/etc/x.png\">").arg(Markup));
    }
}

void OutsideTextTest::lists_and_accessible_values_show_the_names_as_they_are() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput(Markup);
    auto c = devices.backend->addInput(Markup);
    MidiInput input(devices.registry);
    MidiOutput output(devices.registry);
    MIDISetupForm form(input, output);
    form.show();
    for (QComboBox* list : {form.ComboMidiIn, form.ComboMidiOut}) {
        QCOMPARE(list->currentText(), Markup);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(list);
        QVERIFY(accessible);
        // Assistive programs read the current entry through this value, so it has to match the
        // name as exactly as the visible text does.
        QCOMPARE(accessible->text(QAccessible::Value), Markup);
        // The whole name in the tooltips (the box's and the entry's) reads as the characters
        // it is, never as markup.
        for (const QString& tooltip :
             {list->toolTip(), list->itemData(list->currentIndex(), Qt::ToolTipRole).toString()}) {
            QTextDocument shown;
            // Parsed as a tooltip would be: an escaped "&lt;h1&gt;" comes back as "<h1>", while
            // the bare name would lose its tags and fail the comparison.
            shown.setHtml(tooltip);
            QCOMPARE(shown.toPlainText(), Markup);
        }
    }
}

QTEST_MAIN(OutsideTextTest)
#include "tst_outside_text.moc"
