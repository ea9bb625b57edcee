// The output port over loopback devices: listing, sending, errors, and choosing while open.
#include "LoopbackDevices.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
// Gives the nested braces a type, so that expected messages can be written inside QCOMPARE without
// spelling out the vector.
std::vector<std::vector<int>> wire(std::initializer_list<std::vector<int>> messages) {
    return messages;
}

/// An output open on loopback device "A", its reports recorded.
struct OpenOutput {
    // Members are built in the order declared, and each needs an earlier one: the device is added
    // before the output exists, and the spy attaches to a finished output.
    LoopbackDevices devices;
    std::shared_ptr<LoopbackOutput> a = devices.backend->addOutput("A");
    MidiOutput output{devices.registry};
    QSignalSpy errors{&output, &MidiOutput::ErrorRaised};

    // The spy is already listening when the port opens, so an error raised by the opening itself
    // would be counted in the tests.
    OpenOutput() {
        output.setDeviceIndex(0);
        output.setCommand(MidiOutput::CommandOpen);
    }
};
}  // namespace

// Drives an output port as a client would: fields are set one by one, then a command opens, sends
// or closes. The results are read from two sides, the messages and open state of the loopback
// device and the errors the port signals. Several tests change the device list between listing and
// opening, because an index refers to the list as it was last counted. The last test follows lost
// messages across a change of device.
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
    void closing_a_closed_output_is_harmless();
    void setting_the_index_of_an_open_port_only_chooses();
    void output_on_another_device_starts_with_nothing_lost_data();
    void output_on_another_device_starts_with_nothing_lost();
};

void TestPorts::output_lists_devices_and_names_the_default_first() {
    LoopbackDevices devices;
    devices.backend->addOutput("A");
    devices.backend->addOutput("B");
    MidiOutput output(devices.registry);
    QCOMPARE(int(output.DeviceCount()), 2);
    // Index -1 stands for the default device and has a name of its own, while 2, one past the last
    // of two devices, gives an empty name and not an error.
    output.setDeviceIndex(-1);
    QCOMPARE(output.DeviceName(), QString("Default"));
    output.setDeviceIndex(1);
    QCOMPARE(output.DeviceName(), QString("B"));
    output.setDeviceIndex(2);
    QCOMPARE(output.DeviceName(), QString());
}

void TestPorts::output_sends_the_fields_in_any_order_set() {
    OpenOutput port;
    MidiOutput& output = port.output;
    QVERIFY(output.PortHandle() >= 1);
    QVERIFY(port.a->isOpen());

    output.setData2(100);
    output.setStatus(144);
    output.setTime(0);
    output.setData1(36);
    output.setCommand(MidiOutput::CommandSend);
    // Status 192 takes one data byte, so the 100 still held in Data2 must stay off the wire: the
    // second message is 192, 5.
    output.setStatus(192);
    output.setData1(5);
    output.setCommand(MidiOutput::CommandSend);
    // The fields stay readable until set again.
    QCOMPARE(int(output.Data2()), 100);
    QCOMPARE(port.a->wireMessages(), wire({{144, 36, 100}, {192, 5}}));
    QCOMPARE(port.errors.size(), 0);
}

void TestPorts::output_keeps_time_with_the_message() {
    OpenOutput port;
    MidiOutput& output = port.output;
    output.setStatus(144);
    // The fields accept text as well as numbers, and the blanks around 60 are dropped.
    output.setData1(QStringLiteral(" 60 "));
    output.setData2(QStringLiteral("120"));
    output.setTime(QStringLiteral("250"));
    output.setCommand(MidiOutput::CommandSend);
    const auto messages = port.a->messages();
    QCOMPARE(messages.size(), std::size_t(1));
    QCOMPARE(messages[0].wire(), (std::vector<int>{144, 60, 120}));
    QCOMPARE(int(messages[0].time), 250);
    QCOMPARE(int(output.Time()), 250);
}

void TestPorts::output_reports_a_status_that_makes_no_message() {
    OpenOutput port;
    // None of these can start a short message: 0 and 127 lack the high bit of a status byte, 0xF0
    // begins a system exclusive, 0xF4 is undefined in MIDI, and 300 and -1 lie outside a byte.
    // Each attempt raises its own error, hence 6.
    for (int status : {0, 127, 0xF0, 0xF4, 300, -1}) {
        port.output.setStatus(static_cast<std::int16_t>(status));
        port.output.setCommand(MidiOutput::CommandSend);
    }
    QVERIFY(port.a->messages().empty());
    QCOMPARE(port.errors.size(), 6);
    QCOMPARE(port.errors[0][0].toInt(), int(MidiPortError::NotSent));
}

// Sending on a port that was never opened is dropped quietly: no message and no error either.
void TestPorts::output_sends_nothing_while_closed() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    MidiOutput output(devices.registry);
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    output.setStatus(144);
    output.setCommand(MidiOutput::CommandSend);
    QVERIFY(a->messages().empty());
    QCOMPARE(errors.size(), 0);
}

void TestPorts::output_reports_a_failing_device_once_per_opening() {
    OpenOutput port;
    MidiOutput& output = port.output;
    port.a->setFailing(true);
    output.setStatus(144);
    // Three failed sends must give one report, so that a broken device does not flood the
    // listener.
    for (int i = 0; i < 3; ++i) {
        output.setCommand(MidiOutput::CommandSend);
    }
    QCOMPARE(port.errors.size(), 1);
    QCOMPARE(port.errors[0][0].toInt(), int(MidiPortError::DeviceFailed));
    QVERIFY(port.errors[0][1].toString().contains("\"A\""));
    // Opening again, without a close before it, makes the port ready to report once more; the next
    // failed send brings the total to 2.
    output.setCommand(MidiOutput::CommandOpen);
    output.setCommand(MidiOutput::CommandSend);
    QCOMPARE(port.errors.size(), 2);
}

void TestPorts::output_open_finds_the_remembered_device_when_the_list_changed() {
    LoopbackDevices devices;
    devices.backend->addOutput("A");
    auto b = devices.backend->addOutput("B");
    MidiOutput output(devices.registry);
    // More than a check: this count makes the listing that index 1 refers to later. Without it the
    // port would have no memory of B standing at 1.
    QCOMPARE(int(output.DeviceCount()), 2);
    devices.backend->removeOutput("A");  // B moved to index 0 since the listing
    output.setDeviceIndex(1);
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    // The current list has just B at index 0, so opening by bare position would fail; the port has
    // to find the device it listed at 1.
    output.setCommand(MidiOutput::CommandOpen);
    QCOMPARE(errors.size(), 0);
    QVERIFY(b->isOpen());
}

void TestPorts::output_reports_a_device_gone_since_listing() {
    LoopbackDevices devices;
    devices.backend->addOutput("A");
    MidiOutput output(devices.registry);
    // Lists A while it is still present, so that the error can name the device after it has gone.
    QCOMPARE(int(output.DeviceCount()), 1);
    devices.backend->removeOutput("A");
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    output.setDeviceIndex(0);
    output.setCommand(MidiOutput::CommandOpen);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].toInt(), int(MidiPortError::OpenFailed));
    QVERIFY(errors[0][1].toString().contains("\"A\""));
    // A failed opening leaves the handle at 0, the value that stands for not open.
    QCOMPARE(int(output.PortHandle()), 0);
}

void TestPorts::output_reports_an_index_beyond_the_list() {
    LoopbackDevices devices;
    MidiOutput output(devices.registry);
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    // The device list is empty here, so index 3 never matched a device. That is reported as
    // NoSuchDevice, unlike a device that was listed and then vanished, which gives OpenFailed.
    output.setDeviceIndex(3);
    output.setCommand(MidiOutput::CommandOpen);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].toInt(), int(MidiPortError::NoSuchDevice));
}

void TestPorts::closing_a_closed_output_is_harmless() {
    LoopbackDevices devices;
    MidiOutput output(devices.registry);
    QSignalSpy errors(&output, &MidiOutput::ErrorRaised);
    output.setCommand(MidiOutput::CommandClose);
    QCOMPARE(errors.size(), 0);
}

void TestPorts::setting_the_index_of_an_open_port_only_chooses() {
    LoopbackDevices devices;
    auto a = devices.backend->addOutput("A");
    auto b = devices.backend->addOutput("B");
    MidiOutput output(devices.registry);
    output.setDeviceIndex(0);
    output.setCommand(MidiOutput::CommandOpen);
    // Choosing B changes the name shown but neither closes A nor opens B; messages keep going to A
    // until the next open command.
    output.setDeviceIndex(1);
    QCOMPARE(output.DeviceName(), QString("B"));
    // 0xF8 is a complete message of one byte, so no data fields need to be set.
    output.setStatus(0xF8);
    output.setCommand(MidiOutput::CommandSend);
    QCOMPARE(a->wireMessages(), wire({{0xF8}}));
    QVERIFY(!b->isOpen());
}

// The rows place losses at different moments around the switch. Whatever the moment, the losses on
// A must end up in one report carrying their sum, as in 2 while open + 1 while closing = 3.
void TestPorts::output_on_another_device_starts_with_nothing_lost_data() {
    QTest::addColumn<int>("lostWhileOpen");
    QTest::addColumn<bool>("noticedBeforeSwitch");
    QTest::addColumn<int>("lostWhileClosing");
    QTest::addColumn<bool>("closedFirst");  // closed, then opened on the other device
    QTest::addColumn<QString>("report");

    const QString one = QStringLiteral("1 MIDI message could not be sent to \"A\"");
    const QString three = QStringLiteral("3 MIDI messages could not be sent to \"A\"");
    QTest::newRow("lost while the old output closes") << 0 << false << 1 << false << one;
    QTest::newRow("lost just before the switch, not yet noticed")
        << 3 << false << 0 << false << three;
    QTest::newRow("lost before the switch, its timer running") << 3 << true << 0 << false << three;
    QTest::newRow("lost before the switch and while closing") << 2 << true << 1 << false << three;
    QTest::newRow("lost before a close, then opened elsewhere") << 2 << true << 1 << true << three;
    QTest::newRow("nothing lost") << 0 << false << 0 << false << QString();
}

void TestPorts::output_on_another_device_starts_with_nothing_lost() {
    QFETCH(int, lostWhileOpen);
    QFETCH(bool, noticedBeforeSwitch);
    QFETCH(int, lostWhileClosing);
    QFETCH(bool, closedFirst);
    QFETCH(QString, report);

    OpenOutput port;
    auto b = port.devices.backend->addOutput("B");
    // B was added after the port opened, so the devices are listed again before index 1 is used.
    port.output.DeviceCount();
    if (lostWhileOpen > 0) {
        QVERIFY(port.a->lose(std::uint64_t(lostWhileOpen)));
    }
    // Running the event loop lets the port notice the loss before the switch; without this the
    // loss is still pending when the port leaves A.
    if (noticedBeforeSwitch) {
        QCoreApplication::processEvents();  // the loss timer is running now
    }
    // Set before the close or the switch below, since the device loses these messages as it
    // closes.
    port.a->setLostOnClose(std::uint64_t(lostWhileClosing));
    if (closedFirst) {
        port.output.setCommand(MidiOutput::CommandClose);
    }
    port.output.setDeviceIndex(1);
    // With closedFirst this opens a closed port; otherwise the one command must both leave A and
    // open B.
    port.output.setCommand(MidiOutput::CommandOpen);
    QVERIFY(b->isOpen());
    // Waits well past the quiet period, so that a late or second report has time to arrive and be
    // counted.
    QTest::qWait(int(3 * MidiOutput::QuietAfterLoss.count()));

    QStringList texts;
    for (const auto& error : port.errors) {
        QCOMPARE(error[0].toInt(), int(MidiPortError::OutputOverflow));
        texts << error[1].toString();
    }
    qInfo().noquote() << "after the switch to B:"
                      << (texts.isEmpty() ? "no report" : texts.join(" | "));
    QCOMPARE(texts.size(), report.isEmpty() ? 0 : 1);
    if (!report.isEmpty()) {
        // Compares the beginning alone, because the report may go on after the count and the
        // device name.
        QVERIFY2(texts[0].startsWith(report), qPrintable(texts[0]));
    }

    // The new device's own loss is counted from none.
    port.errors.clear();
    QVERIFY(b->lose(1));
    // The report comes later through the event loop, so this polls for it. A count of 1 naming B
    // shows that nothing lost on A was carried over.
    QTRY_COMPARE(port.errors.size(), 1);
    QVERIFY2(port.errors[0][1].toString().startsWith(
                 QStringLiteral("1 MIDI message could not be sent to \"B\"")),
             qPrintable(port.errors[0][1].toString()));
}

QTEST_GUILESS_MAIN(TestPorts)
#include "tst_output_port.moc"
