/*
 * Drives the output and input ports over loopback devices and checks the wire bytes, the input
 * queue and the errors raised. Each test gives the registry of its own LoopbackDevices to a port,
 * chooses an index and then issues commands: an output is opened before it sends, an input is
 * opened and then started. Injected messages wait in the input's queue, where Status, Data1 and
 * Data2 read the oldest and CommandDrop removes it. Notices, losses and device failures of an
 * input come through the event loop, so those tests wait with QTRY macros; errors raised by a
 * command are there when it returns.
 */
#include "LoopbackDevices.h"
#include "MidiPortErrors.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

namespace {
// Lets a braced list stand inside QCOMPARE: the parentheses of the call keep its commas from being
// read as further macro arguments.
std::vector<std::vector<int>> wire(std::initializer_list<std::vector<int>> messages) {
    return messages;
}
}  // namespace

class TestPorts : public QObject {
    Q_OBJECT

private slots:
    void output_lists_devices_and_names_the_default_first();
    void output_sends_the_fields_in_any_order_set();
    void output_keeps_time_with_the_message();
    void output_reports_a_status_that_makes_no_message();
    void output_sends_nothing_while_closed();
    void output_reports_a_failing_device_once_per_opening();
    void output_open_finds_the_remembered_device_when_the_list_changed();
    void output_reports_a_device_gone_since_listing();
    void output_reports_an_index_beyond_the_list();
    void closing_a_closed_port_is_harmless();
    void setting_the_index_of_an_open_port_only_chooses();
    void input_delivers_in_arrival_order_with_one_notice();
    void input_receives_only_while_started();
    void input_keeps_waiting_messages_across_a_close();
    void input_reports_lost_messages_once_with_their_count();
    void input_reports_a_failed_device_once();
    void input_start_without_open_is_reported();
    void input_flood_from_another_thread_keeps_order();
};

void TestPorts::output_lists_devices_and_names_the_default_first() {
    LoopbackDevices devices;
    devices.backend->addOutput("A");
    devices.backend->addOutput("B");
    MidiOutput output(devices.registry);
    QCOMPARE(int(output.DeviceCount()), 2);
    // The index may lie outside the list without failing: -1 reads as "Default", and 2, with only
    // 0 and 1 present, as an empty name.
    output.setDeviceIndex(-1);
    QCOMPARE(output.DeviceName(), QString("Default"));
    output.setDeviceIndex(1);
    QCOMPARE(output.DeviceName(), QString("B"));
    output.setDeviceIndex(2);
    QCOMPARE(output.DeviceName(), QString());
}

void TestPorts::output_sends_the_fields_in_any_order_set() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    MidiOutput output(devices.registry);
    output.setDeviceIndex(0);
    output.setCommand(MidiOutput::CommandOpen);
    QVERIFY(output.PortHandle() >= 1);
    QVERIFY(a->isOpen());

    // The order here is Data2, Status, Time, Data1, yet the wire shows 144, 36, 100: the bytes are
    // arranged at CommandSend, not as the fields are set.
    output.setData2(100);
    output.setStatus(144);
    output.setTime(0);
    output.setData1(36);
    output.setCommand(MidiOutput::CommandSend);
    // Data2 is not set again and still holds 100, but a 192 message has one data byte, so only
    // {192, 5} goes out.
    output.setStatus(192);
    output.setData1(5);
    output.setCommand(MidiOutput::CommandSend);
    // The fields stay readable until set again.
    QCOMPARE(int(output.Data2()), 100);
    QCOMPARE(a->wireMessages(), wire({{144, 36, 100}, {192, 5}}));
}

void TestPorts::output_keeps_time_with_the_message() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    MidiOutput output(devices.registry);
    output.setDeviceIndex(0);
    output.setCommand(MidiOutput::CommandOpen);
    output.setStatus(144);
    // Text is converted when a field is set from it, and the blanks around 60 do not count.
    output.setData1(QStringLiteral(" 60 "));
    output.setData2(QStringLiteral("120"));
    output.setTime(QStringLiteral("250"));
    output.setCommand(MidiOutput::CommandSend);
    const auto messages = a->messages();
    QCOMPARE(messages.size(), std::size_t(1));
    QCOMPARE(messages[0].wire(), (std::vector<int>{144, 60, 120}));
    // The time is no part of the wire bytes, so it is checked on the message the device was
    // handed.
    QCOMPARE(int(messages[0].time), 250);
    QCOMPARE(int(output.Time()), 250);
}

void TestPorts::output_reports_a_status_that_makes_no_message() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    MidiOutput output(devices.registry);
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    output.setDeviceIndex(0);
    output.setCommand(MidiOutput::CommandOpen);
    // Five statuses that cannot start a short message: two data bytes, system exclusive, one above
    // 255 and one below 0. The port stays open throughout, and every refused send raises its own
    // error.
    for (int status : {0, 127, 0xF0, 300, -1}) {
        output.setStatus(static_cast<std::int16_t>(status));
        output.setCommand(MidiOutput::CommandSend);
    }
    QVERIFY(a->messages().empty());
    QCOMPARE(errors.size(), 5);
    QCOMPARE(errors[0][0].toInt(), int(MidiPortError::NotSent));
}

void TestPorts::output_sends_nothing_while_closed() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    MidiOutput output(devices.registry);
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    output.setStatus(144);
    // Without an open, a well-formed message is dropped silently; NotSent is kept for a message
    // that an open port cannot form.
    output.setCommand(MidiOutput::CommandSend);
    QVERIFY(a->messages().empty());
    QCOMPARE(errors.size(), 0);
}

void TestPorts::output_reports_a_failing_device_once_per_opening() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    MidiOutput output(devices.registry);
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    output.setDeviceIndex(0);
    output.setCommand(MidiOutput::CommandOpen);
    // Set only after the open, which must succeed for the sends to meet the failure.
    a->setFailing(true);
    output.setStatus(144);
    // Three failed sends give one error, so a device that has gone does not bring a report for
    // every message.
    for (int i = 0; i < 3; ++i) {
        output.setCommand(MidiOutput::CommandSend);
    }
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].toInt(), int(MidiPortError::DeviceFailed));
    QVERIFY(errors[0][1].toString().contains("\"A\""));
    // A second open, with no close between, makes the port ready to report again. The device is
    // still failing, which brings the total to 2.
    output.setCommand(MidiOutput::CommandOpen);
    output.setCommand(MidiOutput::CommandSend);
    QCOMPARE(errors.size(), 2);
}

void TestPorts::output_open_finds_the_remembered_device_when_the_list_changed() {
    LoopbackDevices devices;
    devices.backend->addOutput("A");
    auto b = devices.backend->addOutput("B");
    MidiOutput output(devices.registry);
    QCOMPARE(int(output.DeviceCount()), 2);
    devices.backend->removeOutput("A");  // B moved to index 0 since the listing
    // The list seen by DeviceCount() was A, B; now it is B alone. Taken as a present index, 1
    // would be out of range, so an open without errors shows that the remembered device was looked
    // up.
    output.setDeviceIndex(1);
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    output.setCommand(MidiOutput::CommandOpen);
    QCOMPARE(errors.size(), 0);
    QVERIFY(b->isOpen());
}

void TestPorts::output_reports_a_device_gone_since_listing() {
    LoopbackDevices devices;
    devices.backend->addOutput("A");
    MidiOutput output(devices.registry);
    QCOMPARE(int(output.DeviceCount()), 1);
    devices.backend->removeOutput("A");
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    output.setDeviceIndex(0);
    output.setCommand(MidiOutput::CommandOpen);
    QCOMPARE(errors.size(), 1);
    // The index was good when listed, so the failure belongs to the open and names "A". An index
    // that was never in the list gives NoSuchDevice instead.
    QCOMPARE(errors[0][0].toInt(), int(MidiPortError::OpenFailed));
    QVERIFY(errors[0][1].toString().contains("\"A\""));
    QCOMPARE(int(output.PortHandle()), 0);
}

void TestPorts::output_reports_an_index_beyond_the_list() {
    LoopbackDevices devices;
    MidiOutput output(devices.registry);
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    // The list is empty, so 3 cannot name a device. One error in all means that choosing and
    // opening do not both report it.
    output.setDeviceIndex(3);
    output.setCommand(MidiOutput::CommandOpen);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].toInt(), int(MidiPortError::NoSuchDevice));
}

void TestPorts::closing_a_closed_port_is_harmless() {
    LoopbackDevices devices;
    MidiOutput output(devices.registry);
    MidiInput input(devices.registry);
    QSignalSpy outErrors(&output, &MidiOutput::ErrorRaised);
    QSignalSpy inErrors(&input, &MidiInput::ErrorRaised);
    output.setCommand(MidiOutput::CommandClose);
    // Stop and close are both silent on an input that was never opened, whereas start in that
    // state raises StartFailed.
    input.setCommand(MidiInput::CommandStop);
    input.setCommand(MidiInput::CommandClose);
    QCOMPARE(outErrors.size() + inErrors.size(), 0);
}

void TestPorts::setting_the_index_of_an_open_port_only_chooses() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    auto b = devices.backend->addOutput("B");
    MidiOutput output(devices.registry);
    output.setDeviceIndex(0);
    output.setCommand(MidiOutput::CommandOpen);
    // Choosing B changes DeviceName() but neither closes A nor opens B; the open port goes on
    // using the device it was opened with.
    output.setDeviceIndex(1);
    QCOMPARE(output.DeviceName(), QString("B"));
    output.setStatus(0xF8);
    output.setCommand(MidiOutput::CommandSend);
    QCOMPARE(a->wireMessages(), wire({{0xF8}}));
    QVERIFY(!b->isOpen());
}

void TestPorts::input_delivers_in_arrival_order_with_one_notice() {
    LoopbackDevices devices;
    auto c = devices.backend->addInput("C");
    MidiInput input(devices.registry);
    input.setDeviceIndex(0);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    QSignalSpy notices(&input, &MidiInput::MessagesWaiting);
    QVERIFY(c->inject({0x90, 60, 100}));
    QVERIFY(c->inject({0xC1, 5}));
    QVERIFY(c->inject({0xF8}));
    // The messages are queued as soon as inject() returns, before any notice has gone out.
    QCOMPARE(int(input.QueuedCount()), 3);
    QCOMPARE(notices.size(), 0);  // notices come on the window thread's event loop

    std::vector<std::vector<int>> taken;
    // The handler empties the whole queue on one notice, so a single notice is enough for three
    // messages. It reads the fields before CommandDrop, since dropping moves the next message to
    // the front.
    connect(&input, &MidiInput::MessagesWaiting, this, [&] {
        while (input.QueuedCount() > 0) {
            taken.push_back({input.Status(), input.Data1(), input.Data2()});
            input.setCommand(MidiInput::CommandDrop);
        }
    });
    QTRY_COMPARE(taken.size(), std::size_t(3));
    QCOMPARE(notices.size(), 1);
    // Data bytes that a message lacks read as 0: {0xC1, 5} is taken as {0xC1, 5, 0}.
    QCOMPARE(taken, wire({{0x90, 60, 100}, {0xC1, 5, 0}, {0xF8, 0, 0}}));
    // With the queue empty, Status reads 0, which no queued message can have.
    QCOMPARE(int(input.Status()), 0);
}

void TestPorts::input_receives_only_while_started() {
    LoopbackDevices devices;
    auto c = devices.backend->addInput("C");
    MidiInput input(devices.registry);
    input.setDeviceIndex(0);
    input.setCommand(MidiInput::CommandOpen);
    // Open but not started: the device is there, yet nothing is queued.
    c->inject({0x90, 1, 1});
    QCOMPARE(int(input.QueuedCount()), 0);
    input.setCommand(MidiInput::CommandStart);
    c->inject({0x90, 2, 2});
    input.setCommand(MidiInput::CommandStop);
    c->inject({0x90, 3, 3});
    // Of the three messages, only the one sent between start and stop waits. Stopping does not
    // remove it.
    QCOMPARE(int(input.QueuedCount()), 1);
    QCOMPARE(int(input.Data1()), 2);
}

void TestPorts::input_keeps_waiting_messages_across_a_close() {
    LoopbackDevices devices;
    auto c = devices.backend->addInput("C");
    MidiInput input(devices.registry);
    input.setDeviceIndex(0);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    c->inject({0x90, 2, 2});
    input.setCommand(MidiInput::CommandClose);
    QVERIFY(!c->isOpen());
    // inject() returns false once the port has closed the device, so this message cannot join the
    // one already waiting.
    QVERIFY(!c->inject({0x90, 3, 3}));
    QCOMPARE(int(input.QueuedCount()), 1);
    QCOMPARE(int(input.PortHandle()), 0);
}

void TestPorts::input_reports_lost_messages_once_with_their_count() {
    LoopbackDevices devices;
    auto c = devices.backend->addInput("C");
    // The queue is made to hold just 8 messages, so that a short burst overflows it.
    MidiInput input(devices.registry, 8);
    input.setDeviceIndex(0);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    QSignalSpy errors(&input, &MidiInput::ErrorRaised);
    std::vector<int> taken;
    connect(&input, &MidiInput::MessagesWaiting, this, [&] {
        while (input.QueuedCount() > 0) {
            taken.push_back(input.Data1());
            input.setCommand(MidiInput::CommandDrop);
        }
    });
    // The whole burst is injected before the event loop runs again, so the handler cannot make
    // room in between: messages 0 to 7 fill the queue and the other 12 are lost.
    for (std::uint8_t i = 0; i < 20; ++i) {
        c->inject({0x90, i, 1});
    }
    QTRY_COMPARE(taken.size(), std::size_t(8));
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(taken, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));  // the newest are dropped
    QCOMPARE(errors[0][0].toInt(), int(MidiPortError::MessagesLost));
    // 20 injected less 8 kept makes 12, told in one error and not in twelve.
    QVERIFY2(errors[0][1].toString().startsWith("12 MIDI messages"),
             qPrintable(errors[0][1].toString()));
    // QTRY_COMPARE ends as soon as the count is 1, so the loop runs a little longer to catch a
    // second report that comes late.
    QTest::qWait(20);
    QCOMPARE(errors.size(), 1);
}

void TestPorts::input_reports_a_failed_device_once() {
    LoopbackDevices devices;
    auto c = devices.backend->addInput("C");
    MidiInput input(devices.registry);
    input.setDeviceIndex(0);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    QSignalSpy errors(&input, &MidiInput::ErrorRaised);
    // Two failures in a row must come out as one error, carrying both the device's name and the
    // reason given here.
    c->fail("unplugged");
    c->fail("unplugged");
    QTRY_COMPARE(errors.size(), 1);
    QTest::qWait(20);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].toInt(), int(MidiPortError::DeviceFailed));
    QVERIFY(errors[0][1].toString().contains("\"C\""));
    QVERIFY(errors[0][1].toString().contains("unplugged"));
}

void TestPorts::input_start_without_open_is_reported() {
    LoopbackDevices devices;
    MidiInput input(devices.registry);
    QSignalSpy errors(&input, &MidiInput::ErrorRaised);
    input.setCommand(MidiInput::CommandStart);
    // Compared without waiting, because the error is raised within the start command itself.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].toInt(), int(MidiPortError::StartFailed));
}

void TestPorts::input_flood_from_another_thread_keeps_order() {
    LoopbackDevices devices;
    auto c = devices.backend->addInput("C");
    MidiInput input(devices.registry);
    input.setDeviceIndex(0);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    QSignalSpy errors(&input, &MidiInput::ErrorRaised);

    constexpr int total = 200000;
    // These need no lock: the handler runs on this thread's event loop, and the producer touches
    // neither.
    int next = 0;
    bool inOrder = true;
    // Takes at most 500 messages a notice, as a handler with a budget does.
    connect(&input, &MidiInput::MessagesWaiting, this, [&] {
        // A handler may return with messages still queued. Another notice has to follow for them,
        // or next would stop short of total and the wait below would run out.
        for (int budget = 500; budget > 0 && input.QueuedCount() > 0; --budget) {
            // Joins the two 7-bit halves the producer made: 300 is sent as 44 and 2, and 44 | (2
            // << 7) is 300 again. Fourteen bits repeat after 16384, hence the remainder in the
            // check.
            const int value = input.Data1() | (input.Data2() << 7);
            inOrder = inOrder && value == next % 16384;
            ++next;
            input.setCommand(MidiInput::CommandDrop);
        }
    });
    std::thread producer([&] {
        for (int i = 0; i < total; ++i) {
            // Masking with 127 keeps both data bytes in the range MIDI allows, so no message is
            // refused for its form.
            const std::uint8_t bytes[3] = {0x90, static_cast<std::uint8_t>(i & 127),
                                           static_cast<std::uint8_t>((i >> 7) & 127)};
            // As fast as the port takes them: wait while the queue is full.
            while (input.QueuedCount() >= 32000) {
                std::this_thread::yield();
            }
            c->inject(bytes);
        }
    });
    // The wait runs the event loop that delivers the notices. Joining the producer first would
    // block that loop, and a producer waiting at a full queue would never finish.
    QTRY_VERIFY_WITH_TIMEOUT(next == total, 60000);
    producer.join();
    QVERIFY(inOrder);
    QCOMPARE(errors.size(), 0);
}

// The tests need an application object for the event loop that carries the notices, but no
// display.
QTEST_GUILESS_MAIN(TestPorts)
#include "tst_ports.moc"
