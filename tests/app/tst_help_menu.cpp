// The Help menu of the main window after a start-up on loopback devices: its entries, the
// addresses they ask the desktop to open, and the about box they show.

#include "RecordingLinkOpener.h"
#include "devices/MidiDeviceRegistry.h"
#include "frmMain.h"
#include "help/HelpLinks.h"
#include "help/HelpMenu.h"
#include "help/quibra_about.h"
#include "loopback/LoopbackBackend.h"
#include "setup/MIDISetupForm.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>

#include <memory>

namespace {
/// The main window loaded with "Ok" pressed in the setup dialog, with the desktop's opener
/// replaced by a recorder; given a failure, the recorder says every address failed for it.
struct LoadedWindow {
    // Shared with the registry, which the window gets in turn; the fixture keeps its own hold on
    // the backend.
    std::shared_ptr<LoopbackBackend> loopback = std::make_shared<LoopbackBackend>();
    // Shared with the recorder, which the window's help menu owns: the recorder appends and the
    // tests read and clear the same list.
    std::shared_ptr<std::vector<QUrl>> requests = std::make_shared<std::vector<QUrl>>();
    std::unique_ptr<frmMain> window;

    // The order matters. The ports exist before the window asks for devices, the handlers and the
    // recorder are in place before start-up runs, and the click on Ok is queued before
    // Form_Load(), which returns only once the setup dialog is closed.
    explicit LoadedWindow(const QString& failure = QString()) {
        loopback->addOutput(QStringLiteral("A"));
        loopback->addInput(QStringLiteral("C"));
        auto registry = std::make_shared<MidiDeviceRegistry>();
        registry->addBackend(loopback);
        window = std::make_unique<frmMain>(registry);
        window->setEndProgram([] {});
        // Start-up messages are swallowed, because a real message box here would wait for a click.
        // A test that wants the real box sets the handler back afterwards.
        window->setShowMessage([](const QString&) {});
        window->helpMenu()->setLinkOpener(std::make_unique<RecordingLinkOpener>(requests, failure));
        // The setup dialog runs its own event loop inside the start-up; this presses its Ok.
        QTimer::singleShot(0, window.get(), [this] { window->setupForm()->CmdOk->click(); });
        window->Form_Load();
        window->show();
    }

    HelpMenu& help() { return *window->helpMenu(); }
    // Looks the entry up by object name, as \"MnuHHelp(7)\" for index 7. An index outside the menu
    // gives null, which the callers do not check for, so they pass known entries only.
    QAction* entry(int index) {
        return window->findChild<QAction*>(QStringLiteral("MnuHHelp(%1)").arg(index));
    }
    // trigger() runs the entry's handler before it returns, so the box can be fetched straight
    // away.
    quibra_about* chooseAbout() {
        entry(HelpMenu::AboutEntry)->trigger();
        return help().aboutBox();
    }
};

// The box must have been shown before: windowHandle() is null until the widget has a native
// window.
void closeWithCloseBox(quibra_about* about) {
    // What the window manager's close box does: a close request to the window.
    about->windowHandle()->close();
    // A deletion put off with deleteLater() waits for control to return to the event loop, which
    // does not happen inside a test function. Sending the DeferredDelete events by hand carries it
    // out now, so the caller can check that the box is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
}  // namespace

// Each test loads a window of its own, so the chosen link, the recorded requests and the about box
// start out fresh every time.
class HelpMenuTest : public QObject {
    Q_OBJECT

private slots:
    void help_menu_lists_its_nine_entries_in_order_after_start_up();
    void each_link_entry_asks_the_desktop_once_for_its_target_data();
    void each_link_entry_asks_the_desktop_once_for_its_target();
    void online_help_opens_the_manual_beside_the_program();
    void an_address_the_desktop_cannot_open_is_named_in_one_box_data();
    void an_address_the_desktop_cannot_open_is_named_in_one_box();
    void about_entry_shows_the_about_box_without_making_it_modal();
    void about_box_hidden_by_its_button_comes_back_as_the_same_window();
    void about_box_closed_with_its_close_box_comes_back_new_with_text3_empty();
};

void HelpMenuTest::help_menu_lists_its_nine_entries_in_order_after_start_up() {
    LoadedWindow loaded;
    const QList<QAction*> actions = loaded.window->HHelp->actions();
    QCOMPARE(actions.size(), 9);
    // The empty strings at 2 and 6 are the separators. The position in this list is also the
    // entry's index in the object names and in HelpMenu's array, so a new entry shifts the numbers
    // used throughout these tests.
    const QStringList captions{QStringLiteral("Online &Help..."),
                               QStringLiteral("Other &Software..."),
                               QString(),
                               QStringLiteral("&General MIDI..."),
                               QStringLiteral("MIDI &Reference..."),
                               QStringLiteral("&FluidSynth..."),
                               QString(),
                               QStringLiteral("&Email..."),
                               QStringLiteral("&About...")};
    for (int k = 0; k < actions.size(); ++k) {
        QAction* entry = actions[k];
        QCOMPARE(entry->objectName(), QStringLiteral("MnuHHelp(%1)").arg(k));
        QCOMPARE(entry, loaded.help().MnuHHelp[static_cast<std::size_t>(k)]);
        QVERIFY2(entry->isVisible(), qPrintable(entry->objectName()));
        QCOMPARE(entry->isSeparator(), k == 2 || k == 6);
        QCOMPARE(entry->text(), captions[k]);
    }
    QCOMPARE(actions[0], loaded.window->MnuHHelp0);  // the designed entry, now captioned
    // Access keys are distinct, so every entry can be chosen from the keyboard.
    QSet<QChar> keys;
    for (const QString& caption : captions) {
        const qsizetype amp = caption.indexOf(QLatin1Char('&'));
        if (amp >= 0) {
            // Access keys ignore case, so the letters are compared in lower case. The seven
            // captions give h, s, g, r, f, e and a; separators have no ampersand and are passed
            // over.
            QVERIFY2(!keys.contains(caption[amp + 1].toLower()), qPrintable(caption));
            keys.insert(caption[amp + 1].toLower());
        }
    }
    // Index 0 is also that of Online Help, so by itself it does not say that nothing was chosen;
    // the empty target and the empty request list do.
    QCOMPARE(loaded.help().HelpLinkIndex, 0);
    QVERIFY(loaded.help().HelpLinkTarget.isEmpty());
    QVERIFY(loaded.requests->empty());
}

void HelpMenuTest::each_link_entry_asks_the_desktop_once_for_its_target_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("scheme");
    // Indexes 2 and 6 are separators and 8 is the about box, so those three have no row.
    QTest::newRow("Online Help") << 0 << QStringLiteral("file");
    QTest::newRow("Other Software") << 1 << QStringLiteral("https");
    QTest::newRow("General MIDI") << 3 << QStringLiteral("https");
    QTest::newRow("MIDI Reference") << 4 << QStringLiteral("https");
    QTest::newRow("FluidSynth") << 5 << QStringLiteral("https");
    QTest::newRow("Email") << 7 << QStringLiteral("mailto");
}

void HelpMenuTest::each_link_entry_asks_the_desktop_once_for_its_target() {
    QFETCH(int, index);
    QFETCH(QString, scheme);
    LoadedWindow loaded;
    // Another entry first, so that the target has to change.
    loaded.entry(index == 1 ? 3 : 1)->trigger();
    // Drops the request of the entry chosen first, so that the count of 1 below belongs to the
    // entry under test.
    loaded.requests->clear();

    loaded.entry(index)->trigger();

    QCOMPARE(loaded.requests->size(), std::size_t{1});
    const QUrl request = loaded.requests->front();
    QCOMPARE(loaded.help().HelpLinkIndex, index);
    // What the desktop was asked for and what the menu remembers as its target must be the same
    // address.
    QCOMPARE(request, QUrl(loaded.help().HelpLinkTarget));
    QVERIFY2(request.isValid(), qPrintable(request.errorString()));
    QCOMPARE(request.scheme(), scheme);
    // In a mailto URL the mail address is the path. The file scheme has no branch here, since the
    // manual's location has a test of its own.
    if (scheme == QLatin1String("mailto")) {
        QVERIFY2(request.path().endsWith(QLatin1String("@example.org")),
                 qPrintable(request.path()));
    } else if (scheme == QLatin1String("https")) {
        QCOMPARE(request.toString(),
                 QString::fromUtf8(HelpEntries[static_cast<std::size_t>(index)].target.data()));
    }
    // The recorder reported success, so no message box may have come up.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void HelpMenuTest::online_help_opens_the_manual_beside_the_program() {
    LoadedWindow loaded;
    loaded.entry(0)->trigger();
    QCOMPARE(loaded.requests->size(), std::size_t{1});
    const QUrl request = loaded.requests->front();
    QVERIFY(request.isLocalFile());
    // The build tree keeps a copy of the manual where an installed one would lie.
    const QFileInfo manual(request.toLocalFile());
    QCOMPARE(manual.absoluteFilePath(), manualPath(QCoreApplication::applicationDirPath()));
    QFile opened(manual.filePath());
    QVERIFY2(opened.open(QIODevice::ReadOnly), qPrintable(manual.filePath()));
    // The test needs VELMORO_SOURCE_DIR to name the source tree. When it is unset the value is
    // empty and the path becomes /docs/manual.html at the root of the file system.
    QFile source(qEnvironmentVariable("VELMORO_SOURCE_DIR") + QStringLiteral("/docs/manual.html"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    // Compares the contents byte for byte, so a copy left over from an earlier state of the manual
    // fails as well.
    QCOMPARE(opened.readAll(), source.readAll());
}

void HelpMenuTest::an_address_the_desktop_cannot_open_is_named_in_one_box_data() {
    QTest::addColumn<int>("index");
    // One entry for each kind of address: file, https and mailto.
    QTest::newRow("Online Help") << 0;
    QTest::newRow("FluidSynth") << 5;
    QTest::newRow("Email") << 7;
}

void HelpMenuTest::an_address_the_desktop_cannot_open_is_named_in_one_box() {
    QFETCH(int, index);
    const QString reason = QStringLiteral("xdg-open found no program that opens it (exit code 3).");
    LoadedWindow loaded(reason);
    // Done after loading, as the fixture sets a handler that swallows messages. With null the
    // window falls back to its own message box, whose text is what this test reads.
    loaded.window->setShowMessage(nullptr);  // the real message box

    QStringList seen;  // the texts of every box, as each comes up
    int boxes = 0;
    QTimer reader;
    reader.setInterval(10);
    // A modal box runs its own event loop, so the test's code may be held up while it is open. The
    // timer still fires inside that loop, reads the box and presses Ok.
    QObject::connect(&reader, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            return;
        }
        // Counted once for each box that is read, since the click below closes it before the next
        // tick.
        ++boxes;
        QStringList labels;
        for (const auto* label : box->findChildren<QLabel*>()) {
            // The label that holds the box's icon has no text; the checks on format and selection
            // are meant for the written ones.
            if (label->text().isEmpty()) {
                continue;
            }
            labels << label->text();
            // Plain text the user can select and copy.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            QVERIFY(label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
            QVERIFY(label->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
        }
        seen << labels.join(QLatin1Char('\n'));
        box->button(QMessageBox::Ok)->click();
    });
    // Has to run before the entry is triggered: if the box opens inside trigger(), nothing else
    // would close it and the call would not return.
    reader.start();

    loaded.entry(index)->trigger();
    // Allows for a box that comes up only after trigger() has returned.
    QTRY_COMPARE(boxes, 1);
    QTest::qWait(100);  // a second box would be up by now
    reader.stop();
    QCOMPARE(boxes, 1);
    qInfo().noquote() << "the box says:" << seen.first();

    const QString address = loaded.help().HelpLinkTarget;
    QVERIFY(!address.isEmpty());
    QVERIFY2(seen.first().contains(address), qPrintable(seen.first()));
    QVERIFY2(seen.first().contains(reason), qPrintable(seen.first()));
    const QString file = manualPath(QCoreApplication::applicationDirPath());
    // An equality, so it checks both ways: the sentence about the manual's file must be there for
    // Online Help and must be missing for the web and mail entries.
    QCOMPARE(seen.first().contains(QStringLiteral("The manual is the file ") + file), index == 0);
}

void HelpMenuTest::about_entry_shows_the_about_box_without_making_it_modal() {
    LoadedWindow loaded;
    QVERIFY(loaded.help().aboutBox() == nullptr);  // created on its first showing

    quibra_about* about = loaded.chooseAbout();

    QVERIFY(about != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(about));
    QVERIFY(about->isVisible());
    QVERIFY(about->isWindow());
    QVERIFY(!about->isModal());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(loaded.window->isEnabled());
    QVERIFY(loaded.requests->empty());
    // The about entry sits at index 8, so an 8 here would mean that it had been handled as a link.
    QCOMPARE(loaded.help().HelpLinkIndex, 0);  // the about entry is no link
    // The main window still answers its menus while the box is up.
    loaded.entry(7)->trigger();
    QCOMPARE(loaded.requests->size(), std::size_t{1});
    QVERIFY(about->isVisible());
}

void HelpMenuTest::about_box_hidden_by_its_button_comes_back_as_the_same_window() {
    LoadedWindow loaded;
    // A QPointer turns null when the box is destroyed, so the checks below can tell a hidden box
    // from a deleted one.
    QPointer<quibra_about> first = loaded.chooseAbout();
    QVERIFY(QTest::qWaitForWindowExposed(first));
    // The typed texts mark this very window: a newly created box would not have them.
    first->Text3->setPlainText(QStringLiteral("typed by the user"));
    first->Text2->setPlainText(QStringLiteral("a verse of my own"));

    QTest::mouseClick(first->Command1, Qt::LeftButton);
    // Carries out any deletion the button might have scheduled; without this, a box about to be
    // deleted would still look alive in the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first);
    QVERIFY(!first->isVisible());

    quibra_about* again = loaded.chooseAbout();
    QCOMPARE(again, first.data());
    QVERIFY(again->isVisible());
    QCOMPARE(again->Text3->toPlainText(), QStringLiteral("typed by the user"));
    QCOMPARE(again->Text2->toPlainText(), QStringLiteral("a verse of my own"));
}

void HelpMenuTest::about_box_closed_with_its_close_box_comes_back_new_with_text3_empty() {
    LoadedWindow loaded;
    QPointer<quibra_about> first = loaded.chooseAbout();
    QVERIFY(QTest::qWaitForWindowExposed(first));
    // Calls the handler directly instead of moving the pointer. It puts text into Text3, so that
    // the empty Text3 of the second box means something.
    first->HotSpot_MouseMove(0);
    QVERIFY(!first->Text3->toPlainText().isEmpty());

    closeWithCloseBox(first);
    QVERIFY2(first.isNull(), "the close box destroys the about box");
    // The menu must let go of the destroyed box, or the next choice of About would use a dangling
    // pointer.
    QVERIFY(loaded.help().aboutBox() == nullptr);

    QPointer<quibra_about> second = loaded.chooseAbout();
    QVERIFY(second);
    QVERIFY(QTest::qWaitForWindowExposed(second));
    QVERIFY(second->Text3->toPlainText().isEmpty());

    // Choosing About right after the close, before the old window is gone, still gives a new one.
    second->windowHandle()->close();
    QVERIFY(second);  // deleted only once the event loop comes round
    QPointer<quibra_about> third = loaded.chooseAbout();
    QVERIFY(third);
    // The second box is still alive here, so its address cannot have been reused and different
    // pointers do mean different windows.
    QVERIFY(third.data() != second.data());
    QVERIFY(third->isVisible());
    // Only the second box is due for deletion. Its end must not make the menu forget the third,
    // which has already taken its place.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(second.isNull());
    QVERIFY(third);
    QCOMPARE(loaded.help().aboutBox(), third.data());
}

// Supplies main() with a QApplication, which the widgets need. The .moc include after it is
// required because a class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_MAIN(HelpMenuTest)
#include "tst_help_menu.moc"
