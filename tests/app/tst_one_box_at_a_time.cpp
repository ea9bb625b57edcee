// The main window while an error box is up: reports of every kind that come meanwhile (a stall,
// broken input, an output and an input that stop working, an address the desktop cannot open)
// never put a second box beside it, and every one of them is said once it is closed.

#include "PlayingWindow.h"
#include "PortTesting.h"
#include "RecordingLinkOpener.h"
#include "help/HelpMenu.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>

namespace {
int boxesUp() {
    int up = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        up += qobject_cast<QMessageBox*>(widget) && widget->isVisible() ? 1 : 0;
    }
    return up;
}

QString wordsOf(const QMessageBox* box) {
    QStringList words;
    for (const auto* label : box->findChildren<QLabel*>()) {
        words << label->text();
    }
    return words.join(QLatin1Char('\n')) + QLatin1Char('\n') + box->detailedText();
}

void inject(LoopbackInput& input, std::initializer_list<std::uint8_t> bytes) {
    QVERIFY(input.inject(bytes));
}
}  // namespace

class OneBoxAtATimeTest : public QObject {
    Q_OBJECT

private slots:
    void reports_while_a_box_is_up_wait_for_it_and_are_all_said();
};

void OneBoxAtATimeTest::reports_while_a_box_is_up_wait_for_it_and_are_all_said() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.window->setShowMessage(nullptr);  // the real message box
    const auto requests = std::make_shared<std::vector<QUrl>>();
    w.window->helpMenu()->setLinkOpener(std::make_unique<RecordingLinkOpener>(
        requests, QStringLiteral("xdg-open found no program that opens it (exit code 3).")));
    QSignalSpy inputReports(w.window->MIDIInput1, &MidiInput::ErrorRaised);
    QSignalSpy outputReports(w.window->MIDIOutput1, &MidiOutput::ErrorRaised);

    QStringList read;  // the words of each box, as it came up
    int mostUp = 0;
    bool raised = false;
    QTimer user;
    user.setInterval(5);
    QObject::connect(&user, &QTimer::timeout, [&] {
        mostUp = std::max(mostUp, boxesUp());
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            return;
        }
        if (!raised) {
            raised = true;
            // While the first box is up: a stall amid traffic, an event that is no MIDI, an
            // output that stops working, an address that cannot be opened, an input that stops
            // working; each is raised and handled before the box closes.
            w.input->stall(3, 64000, true);
            inject(*w.input, {0xF4});
            spinUntil([&] { return inputReports.size() >= 2; }, 5000);
            w.output->setFailing(true);
            inject(*w.input, {0x91, 60, 1});  // another channel's note: thru sends it on
            spinUntil([&] { return outputReports.size() >= 1; }, 5000);
            w.window->helpMenu()->MnuHHelp_Click(5);
            spinUntil([&] { return !requests->empty(); }, 5000);
            w.input->fail(QStringLiteral("the cable was pulled"));
            spinUntil([&] { return inputReports.size() >= 3; }, 5000);
            QTest::qWait(50);  // the queued ones are handled too
            mostUp = std::max(mostUp, boxesUp());
        }
        read << wordsOf(box);
        box->button(QMessageBox::Ok)->click();
    });
    user.start();

    w.window->MIDIInput1_ErrorRaised(int(MidiPortError::MessagesLost),
                                     QStringLiteral("the first report"));
    user.stop();

    QCOMPARE(mostUp, 1);
    QCOMPARE(inputReports.size(), 3);
    QCOMPARE(outputReports.size(), 1);
    QCOMPARE(read.size(), 2);  // the first box, then one box for all that came while it was up
    QVERIFY(read[0].contains(QStringLiteral("the first report")));
    QStringList words;
    for (const QSignalSpy* reports : {&inputReports, &outputReports}) {
        for (const auto& report : *reports) {
            words << report.at(1).toString();
        }
    }
    words << QStringLiteral(
        "The desktop could not open this address:\nhttps://www.fluidsynth.org/");
    for (const QString& said : words) {
        for (const QString& paragraph : said.split(QStringLiteral("\n\n"))) {
            QVERIFY2(read[1].contains(paragraph),
                     qPrintable(paragraph + QStringLiteral("\n  is missing from:\n") + read[1]));
        }
    }
    qInfo().noquote() << words.size() << "reports while a box was up; at most" << mostUp
                      << "box on screen; the box after it says:\n" + read[1];
}

QTEST_MAIN(OneBoxAtATimeTest)
#include "tst_one_box_at_a_time.moc"
