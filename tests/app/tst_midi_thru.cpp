// MIDI thru in the loaded window: what is passed on, dropped or turned into a patch choice, the
// keys it moves, error boxes, floods, hostile input, and random streams against a reference
// model.
#define QTEST_QPA_MOUSE_HANDLING
#include "PlayingWindow.h"

#include "NumberedMessages.h"
#include "PortTesting.h"
#include "message/MidiStatus.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"

#include <QApplication>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QTest>

#include <array>
#include <atomic>
#include <thread>

using Bytes = QList<int>;
using ByteList = QList<Bytes>;

namespace {

// One event of any bytes at all, as a hostile device sends it.
void injectRaw(LoopbackInput& input, const QByteArray& bytes) {
    // QVERIFY returns from this helper alone. A refused event marks the test as failed, but the
    // calling test carries on with its next line.
    QVERIFY(input.inject({reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                          static_cast<std::size_t>(bytes.size())}));
}

// Builds F0, then filler bytes of 0x11, then F7 when finished. The size must be at least 1,
// because the first byte is written unconditionally. A size of 1 gives a lone F0 whatever finished
// says, and a size of 2 gives F0 F7 with nothing between.
QByteArray exclusive(qsizetype size, bool finished = true) {
    QByteArray bytes(size, '\x11');
    bytes[0] = '\xF0';
    if (finished && size > 1) {
        bytes[size - 1] = '\xF7';
    }
    return bytes;
}

// Takes at most three bytes, since the values are copied into a fixed array of three; longer
// events go through injectRaw. The length passed on is that of the list, so {248} arrives as one
// byte and not padded to three.
void inject(LoopbackInput& input, const Bytes& bytes) {
    std::array<std::uint8_t, 3> raw{};
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        raw[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bytes[i]);
    }
    QVERIFY(input.inject({raw.data(), static_cast<std::size_t>(bytes.size())}));
}

// Everything the input holds handled, as after a quiet moment.
void settle(PlayingWindow& w) {
    // An empty queue only shows that the messages were taken. The extra processEvents gives events
    // already posted a turn before a test compares results.
    spinUntil([&] { return w.window->MIDIInput1->QueuedCount() == 0; });
    QCoreApplication::processEvents();
}

ByteList wire(const PlayingWindow& w) {
    ByteList result;
    for (const auto& message : w.output->wireMessages()) {
        result.append(Bytes(message.begin(), message.end()));
    }
    return result;
}

// Key numbers count from 0 at the left end of the keyboard and come out in rising order, so
// expected lists must be written in rising order too.
QList<int> downKeys(PlayingWindow& w) {
    QList<int> down;
    for (int i = 0; i < Keyboard::KeyCount; ++i) {
        if (w.keyboard().isKeyDown(i)) {
            down.append(i);
        }
    }
    return down;
}

}  // namespace

// The class has no fields. Each test builds its own window and loopback devices, so no test
// depends on what another left behind. A slot ending in _data supplies the rows for the slot of
// the same name without that ending.
class MidiThruTest : public QObject {
    Q_OBJECT

private slots:
    void thru_cases_on_channel_1_at_octave_3_data();
    void thru_cases_on_channel_1_at_octave_3();
    void program_change_on_the_selected_channel_selects_the_patch_and_goes_out_once_data();
    void program_change_on_the_selected_channel_selects_the_patch_and_goes_out_once();
    void program_change_on_another_channel_leaves_the_patch_list_alone();
    void program_change_during_the_setup_dialog_is_passed_on_unchanged();
    void passed_messages_keep_the_time_last_sent();
    void received_note_off_raises_a_key_a_drag_holds_and_the_drop_raises_it_again();
    void error_box_is_titled_velmoro_with_ok_and_messages_flow_while_it_is_up();
    void an_output_failing_during_thru_does_not_hold_the_input();
    void flood_passes_in_order_or_reports_its_loss_and_the_window_stays_live();
    void random_streams_and_channel_changes_follow_the_thru_rules();
    void hostile_event_between_notes_is_dropped_whole_and_reported_data();
    void hostile_event_between_notes_is_dropped_whole_and_reported();
    void a_mixed_hostile_sequence_leaves_exactly_its_six_messages_and_one_box();
    void whole_exclusive_passes_in_its_place_between_notes_data();
    void whole_exclusive_passes_in_its_place_between_notes();
    void a_reset_and_a_short_exclusive_pass_byte_for_byte_in_order();
};

// Each row gives the messages received, the messages expected on the wire and the keys expected
// down at the end. With the octave at 3 the leftmost key is note 36, so the key number is the note
// less 36.
void MidiThruTest::thru_cases_on_channel_1_at_octave_3_data() {
    QTest::addColumn<ByteList>("in");
    QTest::addColumn<ByteList>("out");
    QTest::addColumn<QList<int>>("down");

    // 144 is note on for channel 1 (0x90), and note 60 lands on key 60 - 36 = 24.
    QTest::newRow("note on 60 passes, key 24 down")
        << ByteList{{144, 60, 100}} << ByteList{{144, 60, 100}} << QList<int>{24};
    // Velocity 0 raises the key as a note off would, yet the message goes out as the note on it
    // was and is not rewritten to 128.
    QTest::newRow("note on 60 velocity 0 raises key 24")
        << ByteList{{144, 60, 100}, {144, 60, 0}} << ByteList{{144, 60, 100}, {144, 60, 0}}
        << QList<int>{};
    QTest::newRow("note off 60 raises key 24")
        << ByteList{{144, 60, 100}, {128, 60, 64}} << ByteList{{144, 60, 100}, {128, 60, 64}}
        << QList<int>{};
    // The keyboard spans 65 keys: note 36 is key 0 and note 100 is key 64.
    QTest::newRow("lowest and highest key")
        << ByteList{{144, 36, 1}, {144, 100, 1}} << ByteList{{144, 36, 1}, {144, 100, 1}}
        << QList<int>{0, 64};
    // Being off the keyboard affects the display only. Note 101 is one past the last key and note
    // 30 lies below the first, and both must still reach the output.
    QTest::newRow("note 101 and 30 pass, no key")
        << ByteList{{144, 101, 90}, {144, 30, 90}} << ByteList{{144, 101, 90}, {144, 30, 90}}
        << QList<int>{};
    // Notes 35 and 101 sit just outside either end, where key numbers of -1 and 65 would result.
    // They must be passed on without touching a key.
    QTest::newRow("note off outside the keys")
        << ByteList{{128, 35, 0}, {128, 101, 0}} << ByteList{{128, 35, 0}, {128, 101, 0}}
        << QList<int>{};
    QTest::newRow("note on channel 2 passes, no key")
        << ByteList{{145, 60, 100}} << ByteList{{145, 60, 100}} << QList<int>{};
    // 176 is a control change on channel 1, the selected one. Every controller in the row is held
    // back, including 121, so the expected output is empty.
    QTest::newRow("controllers 7, 10, 64 on channel 1 dropped")
        << ByteList{{176, 7, 100}, {176, 10, 0}, {176, 64, 127}, {176, 121, 0}} << ByteList{}
        << QList<int>{};
    QTest::newRow("controllers 7 and 10 on channel 2 passed")
        << ByteList{{177, 7, 100}, {177, 10, 0}} << ByteList{{177, 7, 100}, {177, 10, 0}}
        << QList<int>{};
    // Channel aftertouch (208) has one data byte and must come out as two bytes, without a padding
    // zero.
    QTest::newRow("pitch bend and aftertouch on channel 1 pass")
        << ByteList{{224, 0, 64}, {208, 50}, {160, 60, 30}}
        << ByteList{{224, 0, 64}, {208, 50}, {160, 60, 30}} << QList<int>{};
    QTest::newRow("timing clock and active sensing pass as one byte")
        << ByteList{{248}, {254}, {250}, {252}} << ByteList{{248}, {254}, {250}, {252}}
        << QList<int>{};
    QTest::newRow("song position and time code pass")
        << ByteList{{242, 1, 2}, {241, 33}, {243, 4}} << ByteList{{242, 1, 2}, {241, 33}, {243, 4}}
        << QList<int>{};
    // Only {176, 7, 1} is missing from the output; the same controller on channel 2 stays. Note 48
    // is pressed and released again, which leaves note 50 as the one key down: 50 - 36 = 14.
    QTest::newRow("mixed, order kept")
        << ByteList{{144, 48, 80}, {176, 7, 1}, {248}, {177, 7, 1}, {128, 48, 0}, {144, 50, 80}}
        << ByteList{{144, 48, 80}, {248}, {177, 7, 1}, {128, 48, 0}, {144, 50, 80}}
        << QList<int>{14};
}

void MidiThruTest::thru_cases_on_channel_1_at_octave_3() {
    QFETCH(ByteList, in);
    QFETCH(ByteList, out);
    QFETCH(QList<int>, down);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // Empties the record of what the window sent while it was being set up, so the comparison
    // below sees thru traffic alone.
    w.takeSent();
    for (const Bytes& message : in) {
        inject(*w.input, message);
    }
    settle(w);
    QCOMPARE(wire(w), out);
    QCOMPARE(downKeys(w), down);
    // Thru adds no time of its own. Nothing in this test sets one on the output, so each message
    // must carry 0.
    for (const auto& message : w.output->messages()) {
        QCOMPARE(message.time, std::int16_t{0});
    }
}

void MidiThruTest::
    program_change_on_the_selected_channel_selects_the_patch_and_goes_out_once_data() {
    QTest::addColumn<int>("program");
    QTest::addColumn<QString>("shown");
    QTest::newRow("another entry") << 5 << QStringLiteral("Chorus Piano");
    // Choosing the entry that is already current changes nothing in the list, so a send that hung
    // on a change of selection would be missed here. The message must go out all the same.
    QTest::newRow("the entry already shown") << 0 << QStringLiteral("Acoustic Grand Piano");
    QTest::newRow("the last entry") << 127 << QStringLiteral("Gunshot");
}

void MidiThruTest::program_change_on_the_selected_channel_selects_the_patch_and_goes_out_once() {
    QFETCH(int, program);
    QFETCH(QString, shown);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.output->clear();
    w.window->MIDIOutput1->setTime(9);  // the patch handling sends with time 0 whatever stood
    inject(*w.input, {192, program});
    settle(w);
    // One entry exactly: the message must not go out once from thru and again from the patch
    // handling. The four numbers are status, two data bytes and time, with 0 for the data byte a
    // program change lacks.
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{192, program, 0, 0}}));
    QCOMPARE(w.window->ComboPatch->currentText(), shown);
    QCOMPARE(int{w.state().ChannelPatch[0]}, program);
}

void MidiThruTest::program_change_on_another_channel_leaves_the_patch_list_alone() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    // 193 is a program change on channel 2 while channel 1 is selected. It is passed on but not
    // remembered: the stored patch of channel 2 stays 0 as well.
    inject(*w.input, {193, 5});
    settle(w);
    QCOMPARE(wire(w), (ByteList{{193, 5}}));
    QCOMPARE(w.window->ComboPatch->currentIndex(), 0);
    QCOMPARE(int{w.state().ChannelPatch[0]}, 0);
    QCOMPARE(int{w.state().ChannelPatch[1]}, 0);
}

// The window is put together by hand here, because the messages have to arrive while Form_Load is
// still running and waiting on the setup dialog.
void MidiThruTest::program_change_during_the_setup_dialog_is_passed_on_unchanged() {
    auto loopback = std::make_shared<LoopbackBackend>();
    auto output = loopback->addOutput(QStringLiteral("A"));
    auto input = loopback->addInput(QStringLiteral("C"));
    auto registry = std::make_shared<MidiDeviceRegistry>();
    registry->addBackend(loopback);
    frmMain window(registry);
    window.setEndProgram([] {});
    window.setShowMessage([](const QString&) {});
    // Starting at -1 tells a callback that never ran apart from one that found the list empty,
    // which gives 0.
    int listSizeThen = -1;
    // Queued before Form_Load is called, so it fires from the event loop that runs inside that
    // call. The click on CmdOk at its end is what lets Form_Load go on and return.
    QTimer::singleShot(0, &window, [&] {
        // The dialog is up: the input is already started, the patch list still empty.
        inject(*input, {192, 5});
        inject(*input, {192, 72});
        spinUntil([&] { return window.MIDIInput1->QueuedCount() == 0; }, 5000);
        listSizeThen = window.ComboPatch->count();
        window.setupForm()->CmdOk->click();
    });
    window.Form_Load();
    QCOMPARE(listSizeThen, 0);
    std::vector<std::vector<int>> sent = output->wireMessages();
    // Passed on unchanged while the dialog was up, then start-up's program change and pan.
    const std::vector<std::vector<int>> expected{{192, 5}, {192, 72}, {192, 0}, {176, 10, 64}};
    QCOMPARE(sent, expected);
    // Programs 5 and 72 came in on the selected channel, yet neither became a patch choice.
    // Start-up still ends on entry 0.
    QCOMPARE(window.ComboPatch->currentIndex(), 0);
    QCOMPARE(int{window.channelState().ChannelPatch[0]}, 0);
}

void MidiThruTest::passed_messages_keep_the_time_last_sent() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    w.window->MIDIOutput1->setTime(250);  // as a test note with its time leaves it
    inject(*w.input, {145, 60, 100});
    // The trace is 250, 0, 0: the first note goes out with the time set above, the program change
    // resets the output's time to 0, and the last note inherits that 0 and not the earlier 250.
    inject(*w.input, {192, 3});  // its patch handling sends with time 0
    inject(*w.input, {145, 60, 0});
    settle(w);
    QCOMPARE(w.takeSent(),
             (std::vector<Sent>{{145, 60, 100, 250}, {192, 3, 0, 0}, {145, 60, 0, 0}}));
}

void MidiThruTest::received_note_off_raises_a_key_a_drag_holds_and_the_drop_raises_it_again() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    w.pressKey(2);
    w.moveToKey(2);
    QVERIFY(w.keyboard().isKeyDown(2));
    // Note 38 is key 2 (36 + 2), the key held by the mouse. The note off must raise it on screen
    // without ending the drag, which the next checks tell apart.
    inject(*w.input, {128, 38, 0});
    settle(w);
    QVERIFY(!w.keyboard().isKeyDown(2));
    QVERIFY(w.keyboard().isDragging());
    // A received note-on shows the key down again; the drop raises it with the others.
    inject(*w.input, {144, 38, 70});
    settle(w);
    QVERIFY(w.keyboard().isKeyDown(2));
    w.moveToKey(4);
    w.releaseOnKey(4);
    // Key 2 is note 38 and key 4 is note 40. Messages made by the mouse have velocity 100 going
    // down and are note ons with velocity 0 coming up, while received ones keep their own form:
    // 128 for the off, velocity 70 for the second on. That shows which source each line came from.
    // Note 38 is released at the drop, not on moving to key 4.
    QCOMPARE(w.takeSent(), (std::vector<Sent>{{144, 38, 100, 0},
                                              {128, 38, 0, 0},
                                              {144, 38, 70, 0},
                                              {144, 40, 100, 0},
                                              {144, 38, 0, 0},
                                              {144, 40, 0, 0}}));
    QCOMPARE(downKeys(w), QList<int>{});
}

void MidiThruTest::an_output_failing_during_thru_does_not_hold_the_input() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    settle(w);
    QStringList boxes;
    bool takenWhileUp = false;
    // This callback stands in for the error box and runs at the point where the box would block.
    // Injecting and waiting inside it shows whether the input goes on delivering while the failed
    // send has not yet returned.
    w.window->setShowMessage([&](const QString& text) {
        boxes << text;
        // While the box is up, what arrives is still taken and shown on the keys.
        inject(*w.input, {144, 60, 90});
        spinUntil([&] { return w.keyboard().isKeyDown(24); }, 2000);
        // Key 24 can only come from the note injected in this callback: the message that fails is
        // on channel 2 and moves no key.
        takenWhileUp = w.window->MIDIInput1->QueuedCount() == 0 && w.keyboard().isKeyDown(24);
    });
    w.output->setFailing(true);
    inject(*w.input, {145, 61, 90});  // passed on: the send fails inside the thru handler
    settle(w);
    // The queue can be empty before the box has been asked for, so the count is waited for and not
    // read once.
    QTRY_COMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].contains(QStringLiteral("stopped working")), qPrintable(boxes[0]));
    QVERIFY(takenWhileUp);
}

void MidiThruTest::error_box_is_titled_velmoro_with_ok_and_messages_flow_while_it_is_up() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    w.window->setShowMessage(nullptr);  // the real message box
    QString title, text;
    QList<QAbstractButton*> buttons;
    ByteList passedWhileUp;
    bool boxSeen = false;
    QTimer poll;
    poll.setInterval(10);
    // The real box blocks in its own event loop, so the test can reach it only from something that
    // loop runs. The timer keeps firing there and finds the box as the active modal widget.
    connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The wait further down handles events too, so this timer can fire again inside its own
        // callback. Without boxSeen the steps would start over and inject the notes twice.
        if (!box || boxSeen) {
            return;
        }
        boxSeen = true;
        title = box->windowTitle();
        text = box->text();
        buttons = box->buttons();
        inject(*w.input, {145, 61, 90});
        inject(*w.input, {144, 62, 90});
        // Four messages are due: the first note, its release, and the two injected just above. The
        // box stays open until they are out, so they cannot have been waiting for it to close.
        spinUntil([&] { return w.output->messages().size() >= 4; }, 5000);
        passedWhileUp = wire(w);
        box->button(QMessageBox::Ok)->click();
    });
    poll.start();
    inject(*w.input, {144, 60, 90});
    w.input->fail(QStringLiteral("the cable was pulled"));
    // Both conditions are needed: before the box appears there is no modal widget either, and the
    // wait would end at once.
    spinUntil([&] { return boxSeen && QApplication::activeModalWidget() == nullptr; });
    poll.stop();
    QVERIFY(boxSeen);
    QCOMPARE(title, QStringLiteral("Velmoro"));
    QCOMPARE(text, QStringLiteral("The MIDI input \"C\" stopped working: the cable was pulled"));
    QCOMPARE(buttons.size(), 1);
    // The note the departed input left sounding was released before the box came up.
    QCOMPARE(passedWhileUp, (ByteList{{144, 60, 90}, {144, 60, 0}, {145, 61, 90}, {144, 62, 90}}));
    // Note 62 is key 26. Key 24 is up again because the release sent for the failed input also
    // reached the keyboard.
    QCOMPARE(downKeys(w), (QList<int>{26}));
}

void MidiThruTest::flood_passes_in_order_or_reports_its_loss_and_the_window_stays_live() {
    // Numbered messages that pass unchanged: none is on channel 1.
    constexpr auto Channels = NumberedChannels::TwoToSixteen;
    constexpr std::uint32_t Total = 1'000'000;
    // Each number must have its own byte pattern. If the numbers wrapped round, a later message
    // would read as a smaller number and fail the order check.
    static_assert(Total <= numberedRange(Channels));

    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    std::vector<std::uint32_t> passed;
    // Reserved up front so that recording a message never has to move the vector in the middle of
    // the flood.
    passed.reserve(Total);
    w.output->setObserver([&](const LoopbackMessage& m) {
        passed.push_back(numberOf(m.bytes[0], m.bytes[1], m.bytes[2], Channels));
    });
    std::uint64_t lost = 0;
    int otherErrors = 0;
    // A text in which no lost count is found counts as some other error, and the test allows none.
    // Counts add up over several boxes.
    w.window->setShowMessage([&](const QString& text) {
        const auto count = lostCountIn(text);
        lost += count;
        otherErrors += count == 0 ? 1 : 0;
    });
    std::vector<std::size_t> seenAtTick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    // Each tick notes how many messages had passed by then. It is used after the flood to show
    // that the event loop kept turning.
    connect(&timer, &QTimer::timeout, [&] { seenAtTick.push_back(passed.size()); });
    timer.start();

    // Written by the producer thread and read by this one, hence atomic.
    std::atomic<bool> sent{false};
    std::thread producer([&] {
        for (std::uint32_t i = 0; i < Total; ++i) {
            const auto bytes = numbered(i, Channels);
            // The result is not checked here: what the input could not keep shows up in the lost
            // count, and the total is checked against that.
            w.input->inject(bytes);
        }
        sent.store(true);
    });
    // Ends when each message is accounted for, either passed or reported lost. The two counters
    // are plain variables read without a lock, so the observer and the message callback have to
    // run on this thread.
    spinUntil([&] { return sent.load() && passed.size() + lost == Total; }, 120000);
    producer.join();
    timer.stop();
    // The observer writes to a vector declared after the window and therefore destroyed before it.
    // It is taken off here so that nothing sent while the window closes can reach that vector.
    w.output->setObserver({});

    QCOMPARE(otherErrors, 0);
    QCOMPARE(passed.size() + lost, std::uint64_t{Total});
    // The numbers must rise strictly, which catches swaps and duplicates alike. Gaps are allowed,
    // since lost messages leave them: 4, 7, 8 is fine, 7, 7 is not.
    for (std::size_t i = 1; i < passed.size(); ++i) {
        if (passed[i] <= passed[i - 1]) {
            QFAIL(qPrintable(
                QStringLiteral("message %1 came after %2").arg(passed[i]).arg(passed[i - 1])));
        }
    }
    // Ticks before the first message and after the last prove nothing, so only those that saw a
    // partial count are taken. Two of them mean the window handled a timer while messages were
    // still streaming.
    const auto midFlood =
        std::count_if(seenAtTick.begin(), seenAtTick.end(),
                      [&](std::size_t seen) { return seen > 0 && seen < passed.size(); });
    QVERIFY2(midFlood >= 2,
             qPrintable(QStringLiteral("timer ticks during the flood: %1").arg(midFlood)));
    qInfo("flood: %zu passed, %llu lost and reported, %lld timer ticks during it", passed.size(),
          static_cast<unsigned long long>(lost), static_cast<long long>(midFlood));
}

void MidiThruTest::random_streams_and_channel_changes_follow_the_thru_rules() {
    // The thru rules and the controls' own handling, in a few lines, to hold the program against.
    struct Model {
        int channel = 0;
        int channelBar = 0;
        int octaveBar = 3;
        // The braces set the first element alone; the other fifteen start at 0. A channel whose
        // octave has not been moved while it was selected therefore has note 60 on key 60, where
        // channel 1 at the start has it on key 24.
        std::array<int, 16> base{36};
        std::array<int, 16> patch{};
        std::array<bool, 65> down{};
        // The time the output would attach to its next message. It lasts across messages until the
        // patch handling puts it back to 0 or the test sets another.
        int time = 0;
        std::vector<Sent> out;

        void send(int s, int d1, int d2) { out.push_back({s, d1, d2, time}); }
        // Follows one message through thru. Notes on the selected channel move a key if they are
        // within the 65 keys from its base, and are sent either way. A control change on the
        // selected channel matches no branch and so produces nothing. System messages start at
        // 240, above each status compared here, and fall through to the last branch.
        void receive(int s, int d1, int d2) {
            const int b = base[static_cast<std::size_t>(channel)];
            const bool onKeys = d1 >= b && d1 <= b + 64;
            if (s == 144 + channel) {
                if (onKeys) {
                    down[static_cast<std::size_t>(d1 - b)] = d2 > 0;
                }
                send(s, d1, d2);
            } else if (s == 128 + channel) {
                if (onKeys) {
                    down[static_cast<std::size_t>(d1 - b)] = false;
                }
                send(s, d1, d2);
            } else if (s == 192 + channel) {
                patch[static_cast<std::size_t>(channel)] = d1;
                // Cleared before the send, so that the program change itself already carries time
                // 0.
                time = 0;
                send(s, d1, 0);
            } else if (s != 176 + channel) {
                send(s, d1, d2);
            }
        }
        // Takes a channel counted from 0. If channel 1 has patch 5 and channel 2 has patch 0,
        // moving to 1 sends {193, 0, 0} with time 0; if both have patch 5, nothing is sent and the
        // time stays. Keys already down are left as they are.
        void moveChannelBar(int v) {
            if (v == channelBar) {
                return;
            }
            // The list changes, and the patch handling sends, only for another entry.
            const bool otherEntry =
                patch[static_cast<std::size_t>(v)] != patch[static_cast<std::size_t>(channel)];
            channelBar = channel = v;
            if (otherEntry) {
                time = 0;
                send(192 + v, patch[static_cast<std::size_t>(v)], 0);
            }
        }
        // There is one bar for all channels but a base for each, and only the selected channel's
        // base is written. Setting the bar to the value it already shows does nothing, even if the
        // channel was changed in between and its base differs. Value 3 gives base 36.
        void moveOctaveBar(int v) {
            if (v == octaveBar) {
                return;
            }
            octaveBar = v;
            base[static_cast<std::size_t>(channel)] = v * 12;
        }
    };

    for (int run = 0; run < 4; ++run) {
        // Seeds are fixed per run, so a failure repeats, and the failure messages print the seed
        // that led to it.
        const quint32 seed = 20261222u + static_cast<quint32>(run);
        QRandomGenerator random(seed);
        PlayingWindow w;
        w.takeSent();
        Model model;
        std::vector<Sent> actual;
        w.output->setObserver([&](const LoopbackMessage& m) {
            // Bytes a short message does not have are recorded as 0, which is also what the model
            // writes for them.
            actual.push_back(
                {m.bytes[0], m.size > 1 ? m.bytes[1] : 0, m.size > 2 ? m.bytes[2] : 0, m.time});
        });
        // The system messages with a fixed short form. 240 and 247 belong to system exclusive, and
        // 244, 245, 249 and 253 are undefined and would be dropped, a rule the model does not
        // have.
        static constexpr std::array<int, 10> systemStatus{241, 242, 243, 246, 248,
                                                          250, 251, 252, 254, 255};
        for (int step = 0; step < 3000; ++step) {
            // Out of 100 steps on average 3 move the channel bar, 2 the octave bar and 1 sets the
            // time; 4 send a system message and 90 a channel message.
            const int choice = random.bounded(100);
            if (choice < 3) {
                const int v = random.bounded(4);  // mostly the first channels, so they repeat
                // The model handles each message at once, while the window may still have some
                // queued. They must be handled before a control moves, or they would be judged by
                // the new channel. The octave and time steps settle for the same reason.
                settle(w);
                w.controls().ScrollMIDIChannel->setValue(v);
                model.moveChannelBar(v);
            } else if (choice < 5) {
                const int v = random.bounded(4);
                settle(w);
                w.controls().ScrollOctave->setValue(v);
                model.moveOctaveBar(v);
            } else if (choice < 6) {
                const int t = random.bounded(500);
                settle(w);
                w.window->MIDIOutput1->setTime(static_cast<std::int16_t>(t));
                model.time = t;
            } else {
                int s;
                if (choice < 10) {
                    s = systemStatus[random.bounded(static_cast<int>(systemStatus.size()))];
                } else {
                    // Gives statuses 128 to 227: seven kinds of channel message on channels 1 to
                    // 4, the same four the channel bar moves between, so the selected channel is
                    // hit often.
                    s = 0x80 + 16 * random.bounded(7) + random.bounded(4);
                }
                const int d1 = random.bounded(128);
                const int d2 = random.bounded(128);
                const auto length = MidiStatus::shortMessageLength(s);
                // The model gets 0 for a byte that is not injected. For status 248 the length is
                // 1: {248} goes in, and the model receives 248, 0, 0, whatever was drawn.
                const int sentD1 = length > 1 ? d1 : 0;
                const int sentD2 = length > 2 ? d2 : 0;
                inject(*w.input, Bytes{s, d1, d2}.first(static_cast<qsizetype>(length)));
                model.receive(s, sentD1, sentD2);
            }
        }
        settle(w);
        w.output->setObserver({});
        // Compares status, data, time and order of the whole run in one go. Keys and stored
        // patches are checked after it, as they could differ even if the output agrees.
        QVERIFY2(actual == model.out,
                 qPrintable(QStringLiteral("seed %1: %2 messages out, model %3")
                                .arg(seed)
                                .arg(actual.size())
                                .arg(model.out.size())));
        for (int i = 0; i < 65; ++i) {
            QVERIFY2(w.keyboard().isKeyDown(i) == model.down[static_cast<std::size_t>(i)],
                     qPrintable(QStringLiteral("seed %1: key %2").arg(seed).arg(i)));
        }
        for (std::size_t c = 0; c < 16; ++c) {
            QCOMPARE(int{w.state().ChannelPatch[c]}, model.patch[c]);
        }
    }
}

// Each row is one event that must be dropped as a whole, with the reason the box has to give for
// it.
void MidiThruTest::hostile_event_between_notes_is_dropped_whole_and_reported_data() {
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<QString>("reported");  // what the box says was dropped; empty: no box

    const QString empty = QStringLiteral("1 empty");
    const QString cutShort = QStringLiteral("1 cut short");
    const QString tooLong = QStringLiteral("1 too long");
    const QString aboveRange = QStringLiteral("1 with a value above 127");
    const QString noStatus = QStringLiteral("1 without a status byte");
    const QString undefined = QStringLiteral("1 of an undefined type");
    const QString strayEnd = QStringLiteral("1 starting with an end of system exclusive");
    const QString unfinished = QStringLiteral("1 unfinished system exclusive");

    QTest::newRow("empty") << QByteArray() << empty;
    QTest::newRow("note on without its velocity") << QByteArray("\x92\x05") << cutShort;
    QTest::newRow("status alone") << QByteArray("\x90") << cutShort;
    QTest::newRow("program change alone") << QByteArray("\xC1") << cutShort;
    QTest::newRow("song position cut short") << QByteArray("\xF2\x01") << cutShort;
    QTest::newRow("note on with a byte more") << QByteArray("\x91\x40\x40\x40") << tooLong;
    // An event holds one message. Two complete notes together are not split up; both are lost as
    // one event that is too long.
    QTest::newRow("two notes in one event") << QByteArray("\x91\x40\x40\x81\x40\x00") << tooLong;
    // The length is given because a QByteArray made from a plain literal ends at the first zero
    // byte, which would leave a valid clock here. Other rows with a zero byte do the same.
    QTest::newRow("clock with a data byte") << QByteArray("\xF8\x00", 2) << tooLong;
    QTest::newRow("tune request with a data byte") << QByteArray("\xF6\x01") << tooLong;
    QTest::newRow("note on ff ff") << QByteArray("\x91\xFF\xFF") << aboveRange;
    QTest::newRow("program change 0x80") << QByteArray("\xC1\x80") << aboveRange;
    QTest::newRow("pitch bend ff") << QByteArray("\xE1\xFF\x00", 3) << aboveRange;
    // The clock status is not picked out of the note. At 248 it counts as a data byte out of
    // range, and the whole event goes.
    QTest::newRow("clock inside a note") << QByteArray("\x91\xF8\x40") << aboveRange;
    QTest::newRow("data bytes only") << QByteArray("\x41\x41") << noStatus;
    QTest::newRow("a zero byte") << QByteArray(1, '\0') << noStatus;
    for (const char status : {'\xF4', '\xF5', '\xF9', '\xFD'}) {
        // The cast matters where char is signed: '\xF4' would otherwise be widened to a negative
        // int and print as FFFFFFF4 in the row name.
        QTest::addRow("undefined %02X", static_cast<unsigned char>(status))
            << QByteArray(1, status) << undefined;
    }
    QTest::newRow("stray end of exclusive") << QByteArray("\xF7") << strayEnd;
    QTest::newRow("stray end with data") << QByteArray("\xF7\x01") << strayEnd;
    QTest::newRow("unfinished exclusive f0 01 02") << QByteArray("\xF0\x01\x02") << unfinished;
    // An end byte in the middle does not finish the message; the last byte of the event has to be
    // F7.
    QTest::newRow("exclusive f0 01 f7 02") << QByteArray("\xF0\x01\xF7\x02") << unfinished;
    // This one does end in F7, so it is not unfinished. What rules it out is the 0x91 among its
    // data.
    QTest::newRow("exclusive with a status inside") << QByteArray("\xF0\x01\x91\xF7") << aboveRange;
    for (const qsizetype size : {1, 2, 3, 127, 128, 1024, 4096, 32767, 32768}) {
        QTest::addRow("unfinished exclusive of %lld bytes", static_cast<long long>(size))
            << exclusive(size, false) << unfinished;
    }
    // One byte over the limit. An exclusive of exactly the limit is among the rows that must pass.
    const auto tooLarge = static_cast<qsizetype>(DefaultMaxExclusiveSize) + 1;
    QTest::addRow("whole exclusive of %lld bytes, larger than the output takes",
                  static_cast<long long>(tooLarge))
        << exclusive(tooLarge) << QStringLiteral("1 system exclusive larger than the output takes");
}

void MidiThruTest::hostile_event_between_notes_is_dropped_whole_and_reported() {
    QFETCH(QByteArray, event);
    QFETCH(QString, reported);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    QStringList boxes;
    w.window->setShowMessage([&](const QString& text) { boxes << text; });
    // Valid messages surround the bad event on both sides, so a leftover byte or a lost neighbour
    // would show in the output. The program change is on channel 2 and leaves the patch list
    // alone.
    injectRaw(*w.input, QByteArray("\x91\x40\x40"));
    injectRaw(*w.input, QByteArray("\x90\x3C\x64"));  // the selected channel's, key 24
    injectRaw(*w.input, event);
    injectRaw(*w.input, QByteArray("\x92\x41\x41"));
    injectRaw(*w.input, QByteArray("\xC1\x05"));
    settle(w);
    QTRY_COMPARE(boxes.size(), 1);
    QTest::qWait(20);  // and no second one

    // The messages around it come out once each, in order, unchanged.
    QCOMPARE(wire(w),
             (ByteList{{0x91, 0x40, 0x40}, {0x90, 60, 100}, {0x92, 0x41, 0x41}, {0xC1, 5}}));
    QCOMPARE(downKeys(w), QList<int>{24});
    MidiInput& port = *w.window->MIDIInput1;
    QCOMPARE(boxes.size(), 1);
    // The parentheses are part of the match, so the expected reason must be the only one listed.
    QVERIFY2(boxes[0].contains(QStringLiteral("(%1)").arg(reported)), qPrintable(boxes[0]));
    QVERIFY2(boxes[0].contains(QStringLiteral("\"C\"")), qPrintable(boxes[0]));
    QCOMPARE(port.malformedCount(), std::uint64_t{1});
}

void MidiThruTest::whole_exclusive_passes_in_its_place_between_notes_data() {
    QTest::addColumn<QByteArray>("event");
    for (const qsizetype size : {2, 3, 6, 128, 1024, 4096, 32768}) {
        QTest::addRow("whole exclusive of %lld bytes", static_cast<long long>(size))
            << exclusive(size);
    }
    // The upper edge: exactly the largest size still has to pass.
    QTest::addRow("whole exclusive of %zu bytes, the largest taken", DefaultMaxExclusiveSize)
        << exclusive(static_cast<qsizetype>(DefaultMaxExclusiveSize));
    QTest::newRow("identity request") << QByteArray("\xF0\x7E\x7F\x06\x01\xF7");
    // A note on and a program change of the selected channel, inside: neither is one.
    QTest::newRow("channel bytes inside") << QByteArray("\xF0\x7D\x10\x40\x40\x40\x05\xF7");
}

// It shows on no key and changes no channel state: nothing of it is a channel message.
void MidiThruTest::whole_exclusive_passes_in_its_place_between_notes() {
    QFETCH(QByteArray, event);
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    QStringList boxes;
    w.window->setShowMessage([&](const QString& text) { boxes << text; });
    const int patch = w.window->ComboPatch->currentIndex();
    injectRaw(*w.input, QByteArray("\x91\x40\x40"));
    injectRaw(*w.input, QByteArray("\x90\x3C\x64"));  // the selected channel's, key 24
    injectRaw(*w.input, event);
    injectRaw(*w.input, QByteArray("\x92\x41\x41"));
    settle(w);
    QTest::qWait(20);  // a box would come now

    Bytes whole;
    // The bytes go through unsigned char because a signed F0 would be stored as -16 and not match
    // the 240 read from the wire.
    for (const char byte : event) {
        whole.append(static_cast<unsigned char>(byte));
    }
    const ByteList expected{{0x91, 0x40, 0x40}, {0x90, 60, 100}, whole, {0x92, 0x41, 0x41}};
    const ByteList got = wire(w);
    QCOMPARE(got.size(), expected.size());
    QVERIFY2(got == expected, "the exclusive is not passed on byte for byte in its place");
    QCOMPARE(boxes, QStringList{});
    QCOMPARE(downKeys(w), QList<int>{24});
    QCOMPARE(w.window->ComboPatch->currentIndex(), patch);
    QCOMPARE(w.state().CurrentChannel, std::int16_t{0});
    MidiInput& port = *w.window->MIDIInput1;
    QCOMPARE(port.malformedCount(), std::uint64_t{0});
    QCOMPARE(port.exclusiveCount(), std::uint64_t{1});
    // The output's fields still hold the note before it: thru never puts one in them.
    QCOMPARE(w.window->MIDIOutput1->Status(), std::int16_t{0x92});
}

void MidiThruTest::a_reset_and_a_short_exclusive_pass_byte_for_byte_in_order() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    w.takeSent();
    // The explicit length on the note off keeps its final zero byte. The second exclusive is three
    // bytes long, the same as a note, so length alone cannot tell the two apart.
    const QList<QByteArray> sequence{
        QByteArray("\x90\x3C\x64"), QByteArray("\xF0\x7E\x7F\x09\x01\xF7"),
        QByteArray("\x80\x3C\x00", 3), QByteArray("\xF0\x7D\xF7"), QByteArray("\xF8")};
    for (const QByteArray& event : sequence) {
        injectRaw(*w.input, event);
    }
    settle(w);
    QCOMPARE(wire(w), (ByteList{{0x90, 0x3C, 0x64},
                                {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
                                {0x80, 0x3C, 0x00},
                                {0xF0, 0x7D, 0xF7},
                                {0xF8}}));
}

void MidiThruTest::a_mixed_hostile_sequence_leaves_exactly_its_six_messages_and_one_box() {
    PlayingWindow w;
    QVERIFY(w.showWindow());
    // The expected result rests on channel 1 being selected: the control change and notes on
    // channels 2 to 4 pass and move no key only because they are not on it.
    QCOMPARE(w.state().CurrentChannel, std::int16_t{0});
    w.takeSent();
    QStringList boxes;
    w.window->setShowMessage([&](const QString& text) { boxes << text; });
    // Of the thirteen events seven are dropped: two unfinished exclusives, three with a value
    // above 127, one cut short and one empty. The other six pass in the order they were sent.
    const QList<QByteArray> sequence{QByteArray("\xF0\x01\x02"),
                                     QByteArray("\x91\x40\x40"),
                                     QByteArray("\x90\xFF\xFF"),
                                     QByteArray("\xC1\x80"),
                                     QByteArray("\xF0\x01\xF7\x02"),
                                     QByteArray("\x92\x41\x41"),
                                     QByteArray("\xE1\xFF\x00", 3),
                                     QByteArray("\x92\x05"),
                                     QByteArray("\x93\x50\x50"),
                                     QByteArray("\xF0\x7E\x7F\x09\x01\xF7"),
                                     QByteArray(),
                                     QByteArray("\xB2\x07\x40"),
                                     QByteArray("\x91\x5A\x00", 3)};
    for (const QByteArray& event : sequence) {
        injectRaw(*w.input, event);
    }
    settle(w);
    QTRY_COMPARE(boxes.size(), 1);
    QTest::qWait(50);  // a quiet moment: a second box or more messages would come now
    QCOMPARE(wire(w), (ByteList{{0x91, 0x40, 0x40},
                                {0x92, 0x41, 0x41},
                                {0x93, 0x50, 0x50},
                                {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
                                {0xB2, 0x07, 0x40},
                                {0x91, 0x5A, 0x00}}));
    QCOMPARE(boxes.size(), 1);
    // All seven are gathered into a single box. Reasons are listed in a fixed order, not by
    // arrival: the unfinished exclusive came first and stands last. Reasons that did not occur are
    // left out.
    QCOMPARE(boxes[0],
             QStringLiteral("7 messages from \"C\" were dropped because they are not valid MIDI "
                            "(1 empty, 1 cut short, 3 with a value above 127, 2 unfinished system "
                            "exclusive). Any more will be dropped without another warning."));
    // The one event for the selected channel, 90 FF FF, was dropped, so no key may have moved.
    QCOMPARE(downKeys(w), QList<int>{});
}

// Supplies main with a QApplication. The moc file is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_MAIN(MidiThruTest)
#include "tst_midi_thru.moc"
