// The input port over loopback devices: order, floods, overflow, device failure, nesting, what is
// taken outside Start and Stop, commands on a closed port, and the rule every arriving event is
// judged by.
#include "HostileEvents.h"
#include "LoopbackDevices.h"
#include "NumberedMessages.h"
#include "PortTesting.h"
#include "devices/MidiDeviceRegistry.h"
#include "loopback/LoopbackBackend.h"
#include "port/MidiInput.h"
#include "port/MidiPortErrors.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// One loopback input "C" opened and started on a port with the given queue capacity.
struct Bed {
    // The lambda below keeps this Bed's address, so a Bed has to stay where it was built. The
    // tests make it as a local variable and never move it.
    explicit Bed(std::size_t capacity = MidiInput::DefaultQueueCapacity)
        : backend(std::make_shared<LoopbackBackend>()),
          registry(std::make_shared<MidiDeviceRegistry>()) {
        device = backend->addInput(QStringLiteral("C"));
        registry->addBackend(backend);
        port = std::make_unique<MidiInput>(registry, capacity);
        // Connected before the commands below, so that an error raised while opening or starting
        // is recorded as well and shows up in a test that expects none.
        QObject::connect(port.get(), &MidiInput::ErrorRaised,
                         [this](int code, const QString& text) {
                             errors.push_back({code, text});
                         });
        // The order matters: the index picks the device, Open takes it, and Start lets messages
        // in. Index 0 is "C", the one input of the one backend in this fresh registry.
        port->setDeviceIndex(0);
        port->setCommand(MidiInput::CommandOpen);
        port->setCommand(MidiInput::CommandStart);
    }

    // Drains up to budget messages per notice (0: all), recording each as its wire bytes.
    void drainWithBudget(int budget) {
        // Connects a handler that lives as long as the port, so one call per Bed is enough; a
        // second call would add a second handler and count each notice twice. With a budget above
        // 0 the handler may return with messages still queued, and the tests then rely on the port
        // giving another notice.
        QObject::connect(port.get(), &MidiInput::MessagesWaiting, [this, budget] {
            ++notices;
            // Counts within this one notice, so the budget starts afresh each time the handler is
            // called.
            int taken = 0;
            while (port->QueuedCount() > 0 && (budget == 0 || taken < budget)) {
                // Status, Data1 and Data2 read the message at the head of the queue without
                // removing it, so everything must be copied before CommandDrop moves on to the
                // next. Data bytes a message does not have read as 0: {0xC3, 5} is recorded as
                // {0xC3, 5, 0}.
                received.push_back({port->Status(), port->Data1(), port->Data2()});
                // A system exclusive is recorded twice: as a triple in received, which keeps its
                // place among the other messages, and in full in exclusives.
                if (port->IsExclusive()) {
                    exclusives.push_back(port->Exclusive());
                }
                port->setCommand(MidiInput::CommandDrop);
                ++taken;
            }
        });
    }

    // Gives copies in the order they were raised, so the result stays valid when errors grows
    // later.
    std::vector<ReportedError> errorsWith(int code) const {
        std::vector<ReportedError> found;
        for (const auto& error : errors) {
            if (error.code == code) {
                found.push_back(error);
            }
        }
        return found;
    }

    std::shared_ptr<LoopbackBackend> backend;
    std::shared_ptr<MidiDeviceRegistry> registry;
    std::shared_ptr<LoopbackInput> device;
    // Members are destroyed in reverse order, so the port goes before the device, the registry and
    // the backend declared above it.
    std::unique_ptr<MidiInput> port;
    // Status, first and second data byte of each message, in the order the handler took them.
    std::vector<std::array<int, 3>> received;
    std::vector<std::vector<std::uint8_t>> exclusives;  // the bytes of each system exclusive
    std::vector<ReportedError> errors;
    // Counts MessagesWaiting signals, not messages. It stays 0 until drainWithBudget or a test's
    // own handler is connected.
    int notices = 0;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test itself: it fills the table for the slot of the same name, which then runs once per
// row.
class MidiInputTest : public QObject {
    Q_OBJECT

private slots:
    void messages_come_out_in_arrival_order();
    void handler_taking_part_of_the_queue_gets_a_new_notice();
    void handler_taking_nothing_is_not_called_again_until_more_arrives();
    void overflow_is_reported_once_with_the_exact_count_data();
    void overflow_is_reported_once_with_the_exact_count();
    void exclusives_beyond_their_buffer_are_kept_first_whole_and_the_rest_counted_data();
    void exclusives_beyond_their_buffer_are_kept_first_whole_and_the_rest_counted();
    void flood_from_another_thread_arrives_in_order_or_its_loss_is_counted_data();
    void flood_from_another_thread_arrives_in_order_or_its_loss_is_counted();
    void device_failure_is_reported_once_not_per_message_data();
    void device_failure_is_reported_once_not_per_message();
    void device_failure_is_reported_after_the_messages_before_it();
    void reopening_after_a_failure_reports_the_next_failure_again();
    void messages_keep_flowing_while_an_error_box_is_up();
    void nested_event_loop_in_a_handler_does_not_deliver_inside_it();
    void an_opened_port_takes_messages_only_from_start_to_stop_data();
    void an_opened_port_takes_messages_only_from_start_to_stop();
    void commands_on_a_closed_port_data();
    void commands_on_a_closed_port();
    void malformed_input_is_reported_once_in_the_ports_life_after_what_came_before();
    void random_events_follow_the_input_rule();
    void a_stall_is_said_in_words_that_say_what_is_known_data();
    void a_stall_is_said_in_words_that_say_what_is_known();
    void later_stalls_are_gathered_and_said_with_their_total();
    void a_stall_that_cost_nothing_known_is_counted_into_the_next_report_data();
    void a_stall_that_cost_nothing_known_is_counted_into_the_next_report();
    void a_quiet_stall_while_the_queue_lost_messages_is_said();
};

// Mixes messages of three, one and two bytes, so that a fixed message length assumed anywhere
// between device and reader would show.
void MidiInputTest::messages_come_out_in_arrival_order() {
    Bed bed;
    bed.drainWithBudget(0);
    bed.device->inject({0x90, 60, 100});
    bed.device->inject({0xF8});
    bed.device->inject({0xC3, 5});
    bed.device->inject({0x80, 60, 0});
    // Queued at once; the notice comes on the window thread's event loop, one for them all.
    QCOMPARE(bed.port->QueuedCount(), std::int16_t{4});
    // Injecting does not run the event loop, so the handler cannot have been called yet.
    QCOMPARE(bed.notices, 0);
    spinUntil([&] { return bed.received.size() == 4; });
    const std::vector<std::array<int, 3>> expected{
        {0x90, 60, 100}, {0xF8, 0, 0}, {0xC3, 5, 0}, {0x80, 60, 0}};
    QCOMPARE(bed.received, expected);
    QCOMPARE(bed.notices, 1);
    QCOMPARE(bed.port->Status(), std::int16_t{0});  // nothing left to read
    QVERIFY(bed.errors.empty());
}

// Ten messages at three per notice take four calls: 3, 3, 3 and 1. If the port gave a notice only
// for new arrivals, the drain would stop after the first three.
void MidiInputTest::handler_taking_part_of_the_queue_gets_a_new_notice() {
    Bed bed;
    bed.drainWithBudget(3);
    for (std::uint32_t i = 0; i < 10; ++i) {
        const auto bytes = numbered(i);
        bed.device->inject(bytes);
    }
    spinUntil([&] { return bed.received.size() == 10; });
    QCOMPARE(bed.received.size(), std::size_t{10});
    for (std::uint32_t i = 0; i < 10; ++i) {
        QCOMPARE(numberOf(bed.received[i][0], bed.received[i][1], bed.received[i][2]), i);
    }
    // A lower bound: four notices are the fewest that can empty the queue, and an extra one would
    // do no harm.
    QVERIFY(bed.notices >= 4);
}

// The counterpart of the partial drain: a handler that takes nothing must not be called over and
// over, or a program that leaves its queue alone would keep the event loop busy. The handler here
// only counts and leaves the queue as it is.
void MidiInputTest::handler_taking_nothing_is_not_called_again_until_more_arrives() {
    Bed bed;
    QObject::connect(bed.port.get(), &MidiInput::MessagesWaiting, [&] { ++bed.notices; });
    bed.device->inject({0x90, 60, 100});
    // Waiting for a condition would stop too early here. Twenty turns of the event loop give a
    // wrongly repeated notice the chance to show itself.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
    QCOMPARE(bed.notices, 1);
    QCOMPARE(bed.port->QueuedCount(), std::int16_t{1});
    bed.device->inject({0x90, 61, 100});
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
    QCOMPARE(bed.notices, 2);
    // The first message is still at the head, since nothing was dropped: Data1 is 60, not the 61
    // that arrived last.
    QCOMPARE(bed.port->Status(), std::int16_t{0x90});
    QCOMPARE(bed.port->Data1(), std::int16_t{60});
}

void MidiInputTest::overflow_is_reported_once_with_the_exact_count_data() {
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("sent");
    // The queue keeps as many as it has room for, so the rows lose 20 - 8 = 12 and 100 - 16 = 84
    // messages.
    QTest::newRow("queue of 8, 20 sent") << 8 << 20;
    QTest::newRow("queue of 16, 100 sent") << 16 << 100;
}

void MidiInputTest::overflow_is_reported_once_with_the_exact_count() {
    QFETCH(int, capacity);
    QFETCH(int, sent);
    const auto kept = static_cast<std::size_t>(capacity);
    const int lost = sent - capacity;
    Bed bed(kept);
    bed.drainWithBudget(0);
    // The whole burst goes in before the event loop turns, so the handler cannot free any room in
    // between and the number lost is exactly sent - capacity.
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(sent); ++i) {
        const auto bytes = numbered(i);
        bed.device->inject(bytes);
    }
    spinUntil([&] { return !bed.errors.empty(); });
    // Further turns after the first report, so that a second one for the same overflow would be
    // caught by the size check below.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
    // The oldest are kept, the newest dropped.
    QCOMPARE(bed.received.size(), kept);
    // numberOf reads back the number that numbered put into the three bytes, so the check tells
    // the first messages sent from any later ones, which a count alone could not.
    for (std::uint32_t i = 0; i < kept; ++i) {
        QCOMPARE(numberOf(bed.received[i][0], bed.received[i][1], bed.received[i][2]), i);
    }
    QCOMPARE(bed.errors.size(), std::size_t{1});
    QCOMPARE(bed.errors[0].code, int(MidiPortError::MessagesLost));
    QVERIFY2(bed.errors[0].text.startsWith(QStringLiteral("%1 MIDI messages").arg(lost)),
             qPrintable(bed.errors[0].text));
    // The count is read out of the text, since the error signal carries only a code and a string.
    // The flood test adds up its losses the same way.
    QCOMPARE(lostCountIn(bed.errors[0].text), static_cast<std::uint64_t>(lost));
    QVERIFY2(bed.errors[0].text.contains(QStringLiteral("\"C\"")), qPrintable(bed.errors[0].text));

    // What arrives later is passed on as usual and reports nothing more.
    bed.device->inject({0xF8});
    spinUntil([&] { return bed.received.size() == kept + 1; });
    QCOMPARE(bed.received.back(), (std::array<int, 3>{0xF8, 0, 0}));
    QCOMPARE(bed.errors.size(), std::size_t{1});
}

namespace {

// System exclusive number k of the given size: its second byte and the rest tell it from the
// others, so that one read from the wrong place of the buffer shows.
std::vector<std::uint8_t> markedExclusive(std::size_t k, std::size_t size) {
    // Needs a size of at least 3, so that the mark has a byte of its own between 0xF0 and 0xF7.
    // The same k and size give the same bytes each time, so a test can build the expected message
    // again instead of keeping it.
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 1; i + 1 < size; ++i) {
        // The remainder by 128 keeps each value a valid data byte. For k = 1 and i = 2 it is 14 +
        // 13 = 27. The pattern repeats after 128 numbers, so k and k + 128 look alike.
        bytes[i] = static_cast<std::uint8_t>((i * 7 + k * 13) % 128);
    }
    bytes.front() = 0xF0;
    // Replaces what the loop wrote at index 1, so it has to come after it.
    bytes[1] = static_cast<std::uint8_t>(k % 128);
    bytes.back() = 0xF7;
    return bytes;
}

}  // namespace

void MidiInputTest::
    exclusives_beyond_their_buffer_are_kept_first_whole_and_the_rest_counted_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("kept");  // how many the buffer's 256 KiB hold
    // The kept column is the buffer size divided by the message size, rounded down, with 256 KiB =
    // 262144 bytes. 262144 / 60001 gives 4 with 22140 bytes over; 262144 / 8191 gives 32 with only
    // 32 bytes over.
    QTest::newRow("the largest, four of which fill it") << int(DefaultMaxExclusiveSize) << 4;
    QTest::newRow("about 60 KiB, which wrap its end mid-message") << 60001 << 4;
    QTest::newRow("about 8 KiB") << 8191 << 32;
}

// Twelve times what the input's buffer for system exclusive bytes holds arrive while the window
// thread takes nothing: the first that fit are kept whole and in order, the rest are counted in
// the box, exactly. Then as many again, each taken before the next comes, so that the buffer
// wraps around its end: each one whole.
void MidiInputTest::exclusives_beyond_their_buffer_are_kept_first_whole_and_the_rest_counted() {
    QFETCH(int, size);
    QFETCH(int, kept);
    const auto bytes = static_cast<std::size_t>(size);
    const auto first = static_cast<std::size_t>(kept);
    Bed bed;
    bed.drainWithBudget(0);
    // Three times as many as fit: 12 sent and 8 lost where 4 are kept, 96 sent and 64 lost where
    // 32 are kept.
    const std::size_t sent = 3 * first;
    for (std::size_t k = 0; k < sent; ++k) {
        // inject returns true for the messages that find no room too: it tells that the open
        // device passed the message on, not that the port kept it.
        QVERIFY(bed.device->inject(markedExclusive(k, bytes)));
    }
    spinUntil([&] { return !bed.errors.empty(); });
    // Waiting for the error is enough here, because the report of the loss comes after the
    // messages that were kept.
    QCOMPARE(bed.exclusives.size(), first);
    for (std::size_t k = 0; k < first; ++k) {
        QVERIFY2(bed.exclusives[k] == markedExclusive(k, bytes),
                 qPrintable(QStringLiteral("exclusive %1 is not as it came").arg(k)));
    }
    QCOMPARE(bed.errors.size(), std::size_t{1});
    QCOMPARE(bed.errors[0].code, int(MidiPortError::MessagesLost));
    QCOMPARE(lostCountIn(bed.errors[0].text), std::uint64_t{sent - first});

    // Cleared so that index k below means the k-th message of this second round.
    bed.exclusives.clear();
    for (std::size_t k = 0; k < sent; ++k) {
        // Numbers from 100 on, which the first round did not reach: it ends at 95 at the latest.
        // Neighbours differ in their bytes, so a message read from its predecessor's place would
        // not match.
        QVERIFY(bed.device->inject(markedExclusive(k + 100, bytes)));
        spinUntil([&] { return bed.exclusives.size() == k + 1; });
        // The size is tested again before the index is used, so a message that did not arrive in
        // time fails the check instead of reading past the end of the vector.
        QVERIFY2(
            bed.exclusives.size() == k + 1 && bed.exclusives[k] == markedExclusive(k + 100, bytes),
            qPrintable(
                QStringLiteral("exclusive %1 taken one at a time is not as it came").arg(k + 100)));
    }
    // Still the one report from the first round: a buffer emptied after each message has room for
    // the next, so nothing was lost in this one.
    QCOMPARE(bed.errors.size(), std::size_t{1});
}

void MidiInputTest::flood_from_another_thread_arrives_in_order_or_its_loss_is_counted_data() {
    QTest::addColumn<quint32>("total");
    QTest::addColumn<bool>("senderWaitsWhileFull");
    // In the first row messages may be lost and the loss must be counted; in the second the sender
    // holds back, so a loss would be an error.
    QTest::newRow("as fast as the device sends") << quint32{1'000'000} << false;
    QTest::newRow("as fast as the port takes them") << quint32{200'000} << true;
}

void MidiInputTest::flood_from_another_thread_arrives_in_order_or_its_loss_is_counted() {
    QFETCH(quint32, total);
    QFETCH(bool, senderWaitsWhileFull);
    const std::uint32_t Total = total;
    Bed bed;
    // Reserved up front, so that growing the vector does not copy a large block in the middle of
    // the measurement.
    bed.received.reserve(Total);
    // With a limit per notice the handler returns to the event loop regularly, which is what lets
    // the timer below fire while messages are still waiting.
    bed.drainWithBudget(512);

    // The timer records how far the flood had got whenever the event loop let it run.
    std::vector<std::size_t> seenAtTick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    // The timer and the drain handler both run on this thread, so received can be read here
    // without a lock. The producer thread does not touch it.
    QObject::connect(&timer, &QTimer::timeout, [&] { seenAtTick.push_back(bed.received.size()); });
    timer.start();

    std::atomic<bool> sent{false};
    std::thread producer([&] {
        for (std::uint32_t i = 0; i < Total; ++i) {
            const auto bytes = numbered(i);
            // This thread is the only sender, so between the check and the inject the count can
            // only fall, and the queue cannot fill up behind its back.
            while (senderWaitsWhileFull && bed.port->QueuedCount() >= 32000) {
                std::this_thread::yield();
            }
            bed.device->inject(bytes);
        }
        // Set after the last inject, so that the main thread's wait ends only when the sender is
        // done as well.
        sent.store(true);
    });
    // Losses may be spread over several reports during the flood, so their counts are added up.
    // Received and lost together must come to the number sent.
    auto accounted = [&] {
        std::uint64_t lost = 0;
        for (const auto& error : bed.errorsWith(int(MidiPortError::MessagesLost))) {
            lost += lostCountIn(error.text);
        }
        return bed.received.size() + lost;
    };
    spinUntil([&] { return sent.load() && accounted() == Total; }, 120000);
    // Joined before the checks below: a failing QCOMPARE returns from the function, and destroying
    // a thread that is still joinable would end the whole program.
    producer.join();
    timer.stop();

    std::uint64_t lost = 0;
    // Goes over all errors, not just the losses, so that any other kind of error raised during the
    // flood fails the test.
    for (const auto& error : bed.errors) {
        QCOMPARE(error.code, int(MidiPortError::MessagesLost));
        lost += lostCountIn(error.text);
    }
    QCOMPARE(bed.received.size() + lost, std::uint64_t{Total});
    // Every message that came out came once and in order.
    std::int64_t previous = -1;
    // Each number must be greater than the one before, which rules out duplicates and swapped
    // messages. Gaps are allowed, because a lost message leaves one; the sum above has already
    // accounted for them.
    for (const auto& message : bed.received) {
        const auto number = static_cast<std::int64_t>(numberOf(message[0], message[1], message[2]));
        QVERIFY2(number > previous, "a message came out twice or out of order");
        previous = number;
    }
    if (senderWaitsWhileFull) {
        QCOMPARE(lost, std::uint64_t{0});  // a queue never full loses nothing
    }
    if (lost == 0) {
        // Numbering starts at 0, so with nothing lost the last number is one less than the total.
        QCOMPARE(previous, std::int64_t{Total - 1});
    }
    // The timer kept firing while the flood was being passed on, not only after it.
    const auto midFlood =
        std::count_if(seenAtTick.begin(), seenAtTick.end(),
                      [&](std::size_t seen) { return seen > 0 && seen < bed.received.size(); });
    QVERIFY2(
        midFlood >= 2,
        qPrintable(
            QStringLiteral("timer ticks during the flood: %1, lost %2").arg(midFlood).arg(lost)));
    qInfo("flood: %zu passed, %llu lost and reported, %lld timer ticks during it",
          bed.received.size(), static_cast<unsigned long long>(lost),
          static_cast<long long>(midFlood));
}

void MidiInputTest::device_failure_is_reported_once_not_per_message_data() {
    QTest::addColumn<int>("failures");
    QTest::addColumn<bool>("messageBeforeEach");
    QTest::addColumn<bool>("fromTheDeviceThread");
    QTest::newRow("twice, nothing else") << 2 << false << false;
    QTest::newRow("200 times between messages, from the device's thread") << 200 << true << true;
}

void MidiInputTest::device_failure_is_reported_once_not_per_message() {
    QFETCH(int, failures);
    QFETCH(bool, messageBeforeEach);
    QFETCH(bool, fromTheDeviceThread);
    Bed bed;
    bed.drainWithBudget(0);
    // One body for both rows, so that failing from the test's thread and from another differ in
    // nothing but the thread.
    auto device = [&] {
        for (int i = 0; i < failures; ++i) {
            if (messageBeforeEach) {
                bed.device->inject({0x90, 60, 100});
            }
            bed.device->fail(QStringLiteral("the cable was pulled"));
        }
    };
    if (fromTheDeviceThread) {
        // Joined at once, so every message and failure has been handed over before the event loop
        // turns, and the order of events is the same in each run.
        std::thread(device).join();
    } else {
        device();
    }
    const std::size_t messages = messageBeforeEach ? static_cast<std::size_t>(failures) : 0;
    // Waits for both, since the messages have to come out even though the device failed between
    // them.
    spinUntil([&] { return bed.received.size() == messages && !bed.errors.empty(); });
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
    QCOMPARE(bed.received.size(), messages);
    QCOMPARE(bed.errors.size(), std::size_t{1});
    QCOMPARE(bed.errors[0].code, int(MidiPortError::DeviceFailed));
    QCOMPARE(bed.errors[0].text,
             QStringLiteral("The MIDI input \"C\" stopped working: the cable was pulled"));
}

void MidiInputTest::device_failure_is_reported_after_the_messages_before_it() {
    Bed bed;
    std::size_t receivedAtError = 0;
    // Nine messages at two per notice take five notices, so an error raised straight after the
    // first drain would find 2 received instead of 9.
    bed.drainWithBudget(2);
    // A second handler on the same signal. Qt calls handlers in the order they were connected, so
    // Bed's own has already recorded the error when this one runs.
    QObject::connect(bed.port.get(), &MidiInput::ErrorRaised,
                     [&] { receivedAtError = bed.received.size(); });
    for (int i = 0; i < 9; ++i) {
        bed.device->inject({0x90, static_cast<std::uint8_t>(60 + i), 100});
    }
    bed.device->fail(QStringLiteral("gone"));
    spinUntil([&] { return !bed.errors.empty(); });
    QCOMPARE(receivedAtError, std::size_t{9});
}

void MidiInputTest::reopening_after_a_failure_reports_the_next_failure_again() {
    Bed bed;
    bed.drainWithBudget(0);
    bed.device->fail(QStringLiteral("first"));
    spinUntil([&] { return bed.errors.size() == 1; });
    // Closing and opening again lets a new failure be reported; without it the second fail would
    // be taken as more of the first. The same device object is used throughout and works again
    // once reopened.
    bed.port->setCommand(MidiInput::CommandClose);
    bed.port->setCommand(MidiInput::CommandOpen);
    bed.port->setCommand(MidiInput::CommandStart);
    bed.device->inject({0x90, 60, 100});
    bed.device->fail(QStringLiteral("second"));
    spinUntil([&] { return bed.errors.size() == 2; });
    QCOMPARE(bed.errors.size(), std::size_t{2});
    QVERIFY(bed.errors[1].text.endsWith(QStringLiteral("second")));
    QCOMPARE(bed.received.size(), std::size_t{1});
}

void MidiInputTest::messages_keep_flowing_while_an_error_box_is_up() {
    Bed bed;
    bed.drainWithBudget(0);
    std::size_t receivedInBox = 0;
    QObject::connect(bed.port.get(), &MidiInput::ErrorRaised, [&] {
        // As a modal message box would: a nested event loop until the user answers.
        bed.device->inject({0x90, 61, 100});
        bed.device->inject({0x90, 62, 100});
        // Three are expected: 60, sent before the failure, and the two injected here. If the port
        // held back notices while its error signal was being handled, this wait would run out with
        // fewer.
        spinUntil([&] { return bed.received.size() == 3; }, 5000);
        receivedInBox = bed.received.size();
    });
    bed.device->inject({0x90, 60, 100});
    bed.device->fail(QStringLiteral("gone"));
    // The handler returns before this wait can end, because it runs inside the event processing
    // done here. receivedInBox is therefore set when it is checked.
    spinUntil([&] { return !bed.errors.empty(); });
    QCOMPARE(receivedInBox, std::size_t{3});
    QCOMPARE(bed.received[2], (std::array<int, 3>{0x90, 62, 100}));
}

void MidiInputTest::nested_event_loop_in_a_handler_does_not_deliver_inside_it() {
    Bed bed;
    int depth = 0;
    int deepest = 0;
    QObject::connect(bed.port.get(), &MidiInput::MessagesWaiting, [&] {
        ++depth;
        // Above 1 only if the signal arrives while the handler is still running further up the
        // same call stack.
        deepest = std::max(deepest, depth);
        while (bed.port->QueuedCount() > 0) {
            // Read before the nested loop, while Status and Data2 are read after it. They belong
            // to the same message only because nothing else drops the head in the meantime; a
            // delivery inside the loop would break this.
            const int data1 = bed.port->Data1();
            if (data1 == 60) {
                // A message box inside the handler: more arrives while it is up.
                bed.device->inject({0x90, 61, 100});
                for (int i = 0; i < 20; ++i) {
                    QCoreApplication::processEvents();
                }
            }
            bed.received.push_back({bed.port->Status(), data1, bed.port->Data2()});
            bed.port->setCommand(MidiInput::CommandDrop);
        }
        --depth;
    });
    bed.device->inject({0x90, 60, 100});
    spinUntil([&] { return bed.received.size() == 2; });
    // One more after the nested case, to show that notices held back inside the handler have not
    // stopped for good.
    bed.device->inject({0x90, 62, 100});
    spinUntil([&] { return bed.received.size() == 3; });
    QCOMPARE(deepest, 1);
    const std::vector<std::array<int, 3>> expected{
        {0x90, 60, 100}, {0x90, 61, 100}, {0x90, 62, 100}};
    QCOMPARE(bed.received, expected);
}

void MidiInputTest::an_opened_port_takes_messages_only_from_start_to_stop_data() {
    // Each row is a list of steps, separated by spaces, that bring the port into some earlier
    // state. The test then opens it once more, and the outcome must be the same whatever came
    // before.
    QTest::addColumn<QString>("history");
    QTest::newRow("first opening") << QStringLiteral("");
    QTest::newRow("reopening while receiving") << QStringLiteral("open start");
    QTest::newRow("opening another device while receiving") << QStringLiteral("open start other");
    QTest::newRow("a failed opening, then an opening") << QStringLiteral("open start fail");
}

void MidiInputTest::an_opened_port_takes_messages_only_from_start_to_stop() {
    QFETCH(QString, history);
    auto backend = std::make_shared<LoopbackBackend>();
    auto c = backend->addInput(QStringLiteral("C"));
    auto d = backend->addInput(QStringLiteral("D"));
    auto registry = std::make_shared<MidiDeviceRegistry>();
    registry->addBackend(backend);
    // Bed is not used here, as it starts its port at once and has one device; this test needs a
    // port opened but not started, and a second device.
    MidiInput port(registry);
    std::vector<ReportedError> errors;
    QObject::connect(&port, &MidiInput::ErrorRaised, [&](int code, const QString& text) {
        errors.push_back({code, text});
    });
    int notices = 0;
    QObject::connect(&port, &MidiInput::MessagesWaiting, [&] { ++notices; });
    port.setDeviceIndex(0);
    std::shared_ptr<LoopbackInput> device = c;
    const QStringList steps = history.split(u' ', Qt::SkipEmptyParts);
    for (const QString& step : steps) {
        if (step == QStringLiteral("open")) {
            port.setCommand(MidiInput::CommandOpen);
        } else if (step == QStringLiteral("start")) {
            port.setCommand(MidiInput::CommandStart);
        } else if (step == QStringLiteral("other")) {
            // Only picks the device. The switch happens with the opening after the loop, while the
            // port is still receiving from "C".
            port.setDeviceIndex(1);
            device = d;
        } else if (step == QStringLiteral("fail")) {
            MidiInput holder(registry);  // holds D, so that opening it fails
            holder.setDeviceIndex(1);
            holder.setCommand(MidiInput::CommandOpen);
            port.setDeviceIndex(1);
            port.setCommand(MidiInput::CommandOpen);
            // The failed opening leaves the port closed, although it had "C" open and started
            // before.
            QCOMPARE(port.PortHandle(), std::int16_t{0});
            // The holder is destroyed at the end of this branch and lets D go, so the opening
            // after the loop can succeed.
            device = d;
        }
    }
    port.setCommand(MidiInput::CommandOpen);
    QVERIFY(port.PortHandle() > 0);
    // inject returns true because the device is open; whether the port takes the message is
    // another matter, checked below.
    QVERIFY(device->inject({0x90, 60, 100}));
    QVERIFY(device->inject({0x00}));  // not judged either
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
    }
    QCOMPARE(port.QueuedCount(), std::int16_t{0});
    QCOMPARE(notices, 0);
    // The lone 0x00 is a data byte without a status and would count as malformed on a started
    // port. Before Start it is not even looked at.
    QCOMPARE(port.malformedCount(), std::uint64_t{0});

    port.setCommand(MidiInput::CommandStart);
    QVERIFY(device->inject({0x90, 61, 100}));
    // Checked without running the event loop: taking a message into the queue does not wait for
    // it. The 1 also shows that the 60 sent before Start was not kept for later.
    QCOMPARE(port.QueuedCount(), std::int16_t{1});
    QCOMPARE(port.Data1(), std::int16_t{61});

    // Stopped, the port takes nothing more; closed, the device is let go. What was taken stays.
    port.setCommand(MidiInput::CommandStop);
    device->inject({0x90, 62, 100});
    QCOMPARE(port.QueuedCount(), std::int16_t{1});
    port.setCommand(MidiInput::CommandClose);
    QVERIFY(!device->isOpen());
    // A closed device refuses the message, unlike the stopped one above, which was still open.
    QVERIFY(!device->inject({0x90, 63, 100}));
    QCOMPARE(port.PortHandle(), std::int16_t{0});
    QCOMPARE(port.QueuedCount(), std::int16_t{1});
    QCOMPARE(port.Data1(), std::int16_t{61});
    for (const auto& error : errors) {
        // Only the row with a failed opening should bring an error, and OpenFailed is the one kind
        // allowed.
        QVERIFY2(error.code == int(MidiPortError::OpenFailed), qPrintable(error.text));
    }
}

void MidiInputTest::commands_on_a_closed_port_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("reported");
    QTest::newRow("stop: harmless") << int{MidiInput::CommandStop} << int(MidiPortError::None);
    QTest::newRow("close: harmless") << int{MidiInput::CommandClose} << int(MidiPortError::None);
    QTest::newRow("start: reported")
        << int{MidiInput::CommandStart} << int(MidiPortError::StartFailed);
}

void MidiInputTest::commands_on_a_closed_port() {
    QFETCH(int, command);
    QFETCH(int, reported);
    LoopbackDevices devices;
    devices.backend->addInput(QStringLiteral("C"));
    MidiInput port(devices.registry);
    std::vector<ReportedError> errors;
    QObject::connect(&port, &MidiInput::ErrorRaised, [&](int code, const QString& text) {
        errors.push_back({code, text});
    });
    port.setDeviceIndex(0);
    port.setCommand(static_cast<std::int16_t>(command));
    // The errors are checked right after the command, with no event loop in between, so
    // StartFailed has to be raised inside setCommand itself.
    if (reported == int(MidiPortError::None)) {
        QVERIFY(errors.empty());
    } else {
        QCOMPARE(errors.size(), std::size_t{1});
        QCOMPARE(errors[0].code, reported);
    }
    QCOMPARE(port.PortHandle(), std::int16_t{0});
}

void MidiInputTest::malformed_input_is_reported_once_in_the_ports_life_after_what_came_before() {
    Bed bed;
    bed.drainWithBudget(2);
    std::size_t receivedAtReport = 0;
    // Takes only the code: Qt lets a handler have fewer parameters than the signal.
    QObject::connect(bed.port.get(), &MidiInput::ErrorRaised, [&](int code) {
        if (code == int(MidiPortError::MalformedInput)) {
            receivedAtReport = bed.received.size();
        }
    });
    for (int i = 0; i < 5; ++i) {
        bed.device->inject({0x90, static_cast<std::uint8_t>(60 + i), 100});
    }
    // Two bytes above 127, yet one message, so it adds 1 to the total and 1 to its kind. The next,
    // 0xC1, lacks its data byte and is the one cut short.
    bed.device->inject({0x90, 0xFF, 0xFF});
    bed.device->inject({0xC1});
    bed.device->inject(std::span<const std::uint8_t>());  // no bytes at all, and no buffer
    // Valid, and sent after the bad ones: the sixth message received shows that malformed input
    // does not stop the flow.
    bed.device->inject({0x80, 60, 0});
    spinUntil([&] { return !bed.errors.empty() && bed.received.size() == 6; });
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
    QCOMPARE(bed.errors.size(), std::size_t{1});
    QCOMPARE(bed.errors[0].code, int(MidiPortError::MalformedInput));
    QCOMPARE(bed.errors[0].text,
             QStringLiteral("3 messages from \"C\" were dropped because they are not valid MIDI "
                            "(1 empty, 1 cut short, 1 with a value above 127). Any more will be "
                            "dropped without another warning."));
    // At least 5 and not exactly 5, since the valid message sent after the bad ones may or may not
    // have been taken when the report comes.
    QVERIFY2(receivedAtReport >= 5, "reported before the messages that came before it");
    QCOMPARE(bed.port->malformedCount(), std::uint64_t{3});
    QCOMPARE(bed.port->malformedCount(InputEventKind::DataByteOutOfRange), std::uint64_t{1});

    // Later drops, also after reopening, are counted without another report.
    bed.port->setCommand(MidiInput::CommandClose);
    bed.port->setCommand(MidiInput::CommandOpen);
    bed.port->setCommand(MidiInput::CommandStart);
    // An end of exclusive with no exclusive begun. The valid message after it serves as a marker:
    // once it has been received, the bad one has been judged too.
    bed.device->inject({0xF7});
    bed.device->inject({0x91, 1, 2});
    spinUntil([&] { return bed.received.size() == 7; });
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
    QCOMPARE(bed.errors.size(), std::size_t{1});
    // The count goes on from 3 to 4, so closing and opening does not reset it.
    QCOMPARE(bed.port->malformedCount(), std::uint64_t{4});
    QCOMPARE(bed.port->malformedCount(InputEventKind::StrayEndOfExclusive), std::uint64_t{1});
}

void MidiInputTest::random_events_follow_the_input_rule() {
    // A fixed seed, so that a failure comes back; a few seconds of events.
    constexpr quint32 Seed = 20261222;
    constexpr int Events = 400'000;
    constexpr int Batch = 4096;  // well below the queue's size, so nothing is lost
    Bed bed;
    bed.received.reserve(Events);
    bed.drainWithBudget(0);
    HostileEventSource source(Seed);
    // The model: it gets the same events as the port and works out what should pass and what
    // should be counted, so the test compares two separate judgements.
    ExpectedOutcome expected;
    QElapsedTimer clock;
    clock.start();
    // Whole batches are sent, so the last one goes past the limit: 98 batches of 4096 make 401408
    // events.
    for (int done = 0; done < Events; done += Batch) {
        for (int i = 0; i < Batch; ++i) {
            const std::vector<std::uint8_t> event = source.next();
            expected.add(event);
            bed.device->inject(event);
        }
        spinUntil([&] { return bed.received.size() == expected.passed.size(); }, 5000);
        // Checked after each batch, so a difference in number stops the run close to the event
        // that caused it.
        QCOMPARE(bed.received.size(), expected.passed.size());
    }
    spinUntil([&] { return !bed.errors.empty(); }, 5000);
    QVERIFY2(bed.received == expected.passed, "what passed differs from the model");
    QVERIFY2(bed.exclusives == expected.exclusives, "a system exclusive differs from the model");
    QCOMPARE(bed.port->exclusiveCount(), expected.exclusive);
    QCOMPARE(bed.port->malformedCount(), expected.malformed);
    // A single error also shows that nothing overflowed, since that would have been reported as
    // MessagesLost.
    QCOMPARE(bed.errors.size(), std::size_t{1});
    QCOMPARE(bed.errors[0].code, int(MidiPortError::MalformedInput));
    qInfo("seed %u: %d events, %zu passed, %llu system exclusive, %llu malformed, %lld ms", Seed,
          Events, expected.passed.size(), static_cast<unsigned long long>(expected.exclusive),
          static_cast<unsigned long long>(expected.malformed),
          static_cast<long long>(clock.elapsed()));
}

void MidiInputTest::a_stall_is_said_in_words_that_say_what_is_known_data() {
    QTest::addColumn<quint64>("cycles");
    QTest::addColumn<quint64>("microseconds");
    QTest::addColumn<bool>("amidTraffic");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    const QString after = QStringLiteral(" The computer was too busy, or Velmoro was stopped.");
    // The last flag decides the code: amid traffic the stall counts as a possible loss, otherwise
    // it is only a notice. Times are rounded, 26666 microseconds to 27 ms and 5333 to 5 ms, and
    // long ones are given in seconds with one decimal, 2000000 as 2.0 s.
    QTest::newRow("short, amid a stream")
        << quint64{5} << quint64{40000} << true << int(MidiPortError::MessagesLost)
        << QStringLiteral(
               "For 40 ms (5 cycles of the loopback device) Velmoro did not run: what "
               "arrived at \"C\" then may be lost; messages were arriving just before "
               "and after.") +
               after;
    QTest::newRow("one cycle, amid a stream")
        << quint64{1} << quint64{5333} << true << int(MidiPortError::MessagesLost)
        << QStringLiteral(
               "For 5 ms (1 cycle of the loopback device) Velmoro did not run: what "
               "arrived at \"C\" then may be lost; messages were arriving just before "
               "and after.") +
               after;
    QTest::newRow("long, nothing flowing: only a notice")
        << quint64{375} << quint64{2000000} << false << int(MidiPortError::Notice)
        << QStringLiteral(
               "For 2.0 s (375 cycles of the loopback device) Velmoro did not run: "
               "what arrived at \"C\" then may be lost.") +
               after;
    QTest::newRow("short, nothing flowing: only a notice")
        << quint64{5} << quint64{26666} << false << int(MidiPortError::Notice)
        << QStringLiteral(
               "For 27 ms (5 cycles of the loopback device) Velmoro did not run: what "
               "arrived at \"C\" then may be lost.") +
               after;
}

void MidiInputTest::a_stall_is_said_in_words_that_say_what_is_known() {
    QFETCH(quint64, cycles);
    QFETCH(quint64, microseconds);
    QFETCH(bool, amidTraffic);
    QFETCH(int, code);
    QFETCH(QString, text);
    Bed bed;
    bed.drainWithBudget(0);
    bed.device->stall(cycles, microseconds, amidTraffic);
    QVERIFY(QTest::qWaitFor([&] { return !bed.errors.empty(); }, 2000));
    // Time for a second report to turn up, which the size check below would catch.
    QTest::qWait(100);
    QCOMPARE(bed.errors.size(), std::size_t{1});
    QCOMPARE(bed.errors[0].code, code);
    QCOMPARE(bed.errors[0].text, text);
}

void MidiInputTest::later_stalls_are_gathered_and_said_with_their_total() {
    // Longer than the twelve stalls below take, shorter than the five seconds of the default.
    constexpr std::chrono::milliseconds Interval{2000};
    Bed bed;
    bed.port->setStallSummaryInterval(Interval);
    bed.drainWithBudget(0);
    // The first stall is reported at once and begins the interval during which later ones are
    // gathered.
    bed.device->stall(5, 26666, true);
    QVERIFY(QTest::qWaitFor([&] { return !bed.errors.empty(); }, 2000));
    QElapsedTimer clock;
    clock.start();
    // Twelve more, of 6 cycles each, as an overloaded machine gives them.
    for (int i = 0; i < 12; ++i) {
        // Twelve times 6 cycles is 72, and twelve times 32000 microseconds is 384 ms, the totals
        // the summary must give.
        bed.device->stall(6, 32000, true);
        QTest::qWait(30);  // each taken by itself, well within the interval
    }
    // The twelve pauses take about 360 ms, well inside the interval, so the summary must not have
    // come yet.
    QCOMPARE(bed.errorsWith(int(MidiPortError::MessagesLost)).size(), std::size_t{1});
    QVERIFY(QTest::qWaitFor([&] { return bed.errors.size() == 2; }, 10000));
    const auto waited = std::chrono::milliseconds(clock.elapsed());
    // The clock was started a little after the first report was raised, so the measured wait may
    // fall short of the interval; 100 ms are allowed for that.
    QVERIFY2(waited >= Interval - std::chrono::milliseconds(100),
             qPrintable(QString::number(waited.count())));
    QCOMPARE(bed.errors[1].code, int(MidiPortError::MessagesLost));
    QCOMPARE(bed.errors[1].text,
             QStringLiteral("Since then, 12 more stalls, 384 ms in all (72 cycles of the loopback "
                            "device): what arrived at \"C\" while Velmoro did not run may be "
                            "lost. The computer is too busy."));
    // Nothing more to say, and nothing more is said.
    QTest::qWait(500);
    QCOMPARE(bed.errors.size(), std::size_t{2});
    // The next one after a quiet spell is said with the next summary, also when it is alone.
    bed.device->stall(2, 10666, true);
    QVERIFY(QTest::qWaitFor([&] { return bed.errors.size() == 3; }, 10000));
    QCOMPARE(bed.errors[2].text,
             QStringLiteral("Since then, 1 more stall of 11 ms (2 cycles of the loopback device): "
                            "what arrived at \"C\" while Velmoro did not run may be lost. The "
                            "computer is too busy."));
}

// Stalls as a table row gives them: cycles, microseconds.
using Stalls = QList<QPair<quint64, quint64>>;

void MidiInputTest::a_stall_that_cost_nothing_known_is_counted_into_the_next_report_data() {
    // Stalls with nothing arriving around them, then one amid a stream.
    QTest::addColumn<Stalls>("quiet");  // cycles, microseconds
    QTest::addColumn<QString>("besides");
    QTest::newRow("one long one")
        << Stalls{{375, 2000000}}
        << QStringLiteral(
               " Besides, 1 stall of 2.0 s (375 cycles of the loopback device) came "
               "while nothing was arriving and cost nothing known.");
    // The cycles add up to 5 + 375 = 380. The times add up to 2026666 microseconds, which is 2.0 s
    // with one decimal.
    QTest::newRow("a short one and a long one")
        << Stalls{{5, 26666}, {375, 2000000}}
        << QStringLiteral(
               " Besides, 2 stalls, 2.0 s in all (380 cycles of the loopback "
               "device), came while nothing was arriving and cost nothing known.");
}

void MidiInputTest::a_stall_that_cost_nothing_known_is_counted_into_the_next_report() {
    // The alias is needed here: QFETCH is a macro, and the comma inside the written-out type would
    // split it into two arguments.
    QFETCH(Stalls, quiet);
    QFETCH(QString, besides);
    Bed bed;
    bed.drainWithBudget(0);
    for (const auto& [cycles, microseconds] : quiet) {
        const std::size_t before = bed.errors.size();
        bed.device->stall(cycles, microseconds, false);
        // Waits for each notice before the next stall, so that each is told by itself and the
        // number of errors equals the number of quiet stalls.
        QVERIFY(QTest::qWaitFor([&] { return bed.errors.size() > before; }, 2000));
    }
    QTest::qWait(100);
    // Told, but in no box of its own.
    QCOMPARE(bed.errors.size(), std::size_t(quiet.size()));
    QCOMPARE(bed.errorsWith(int(MidiPortError::Notice)).size(), std::size_t(quiet.size()));

    // Must be said within two seconds, so the notices before it did not begin a gathering interval
    // as a reported loss does.
    bed.device->stall(5, 40000, true);
    QVERIFY(QTest::qWaitFor([&] { return bed.errors.size() > std::size_t(quiet.size()); }, 2000));
    const ReportedError said = bed.errors.back();
    QCOMPARE(said.code, int(MidiPortError::MessagesLost));
    // The quiet stalls are told apart from this one: its own 40 ms and 5 cycles are not in the
    // totals of the added sentence.
    QCOMPARE(said.text,
             QStringLiteral("For 40 ms (5 cycles of the loopback device) Velmoro did not run: "
                            "what arrived at \"C\" then may be lost; messages were arriving "
                            "just before and after. The computer was too busy, or Velmoro was "
                            "stopped.") +
                 besides);

    // Counted once: the next report says only what came after.
    bed.device->stall(2, 10666, true);
    // This stall follows a reported loss, so it waits for the summary. No shorter interval is set
    // here, hence the long limit.
    QVERIFY(
        QTest::qWaitFor([&] { return bed.errors.size() > std::size_t(quiet.size()) + 1; }, 10000));
    QVERIFY2(!bed.errors.back().text.contains(QStringLiteral("Besides")),
             qPrintable(bed.errors.back().text));
}

void MidiInputTest::a_quiet_stall_while_the_queue_lost_messages_is_said() {
    // Nothing arrived just around it, but the queue ran over: it cost messages, and says so.
    Bed bed(4);
    for (std::uint8_t note = 60; note < 70; ++note) {
        QVERIFY(bed.device->inject({0x90, note, 100}));
    }
    bed.device->stall(375, 2000000, false);
    // Connected only now, which is early enough: the event loop has not run since the first
    // message, so the notice is still to come.
    bed.drainWithBudget(0);
    QVERIFY(QTest::qWaitFor([&] { return bed.errors.size() >= 2; }, 2000));
    QTest::qWait(100);
    // Two losses: one report for the overflow and one for the stall, which would have been a mere
    // notice had the queue lost nothing.
    QCOMPARE(bed.errorsWith(int(MidiPortError::MessagesLost)).size(), std::size_t{2});
    QVERIFY(bed.errorsWith(int(MidiPortError::Notice)).empty());
}

// Starts a QCoreApplication without any windows, which is enough for the event loop, timers and
// signals these tests use.
QTEST_GUILESS_MAIN(MidiInputTest)
#include "tst_input_port.moc"
