// Every value of a status byte through both ports: what the output puts on the wire is what the
// input takes, and what one refuses the other refuses too.
#include "LoopbackDevices.h"
#include "message/InputEventKind.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QSignalSpy>
#include <QTest>

#include <array>
#include <vector>

class TestStatusBytes : public QObject {
    Q_OBJECT

private slots:
    void output_sends_what_the_input_takes_data();
    void output_sends_what_the_input_takes();
};

void TestStatusBytes::output_sends_what_the_input_takes_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("startsShortMessage");
    QTest::addColumn<bool>("undefined");
    for (int status = 0; status < 256; ++status) {
        const bool undefined = status == 0xF4 || status == 0xF5 || status == 0xF9 || status == 0xFD;
        // Data bytes, system exclusive and its end start no short message either.
        const bool starts = status >= 0x80 && status != 0xF0 && status != 0xF7 && !undefined;
        QTest::addRow("%02X", status) << status << starts << undefined;
    }
}

void TestStatusBytes::output_sends_what_the_input_takes() {
    QFETCH(int, status);
    QFETCH(bool, startsShortMessage);
    QFETCH(bool, undefined);
    LoopbackDevices devices;
    auto sink = devices.backend->addOutput(QStringLiteral("A"));
    auto source = devices.backend->addInput(QStringLiteral("C"));

    MidiOutput output(devices.registry);
    QSignalSpy outputErrors(&output, &MidiOutput::ErrorRaised);
    output.setDeviceIndex(0);
    output.setCommand(MidiOutput::CommandOpen);
    output.setStatus(static_cast<std::int16_t>(status));
    output.setData1(1);
    output.setData2(2);
    output.setCommand(MidiOutput::CommandSend);
    const std::vector<std::vector<int>> sent = sink->wireMessages();

    MidiInput input(devices.registry);
    input.setDeviceIndex(0);
    input.setCommand(MidiInput::CommandOpen);
    input.setCommand(MidiInput::CommandStart);
    QVERIFY(input.PortHandle() > 0);
    // The status with none, one and two data bytes: the input takes at most one of them.
    const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(status), 1, 2};
    std::vector<int> taken;
    for (std::size_t size = 1; size <= bytes.size(); ++size) {
        QVERIFY(source->inject(std::span(bytes).first(size)));
        if (input.QueuedCount() > 0) {
            taken.push_back(static_cast<int>(size));
            QCOMPARE(int{input.Status()}, status);
            QCOMPARE(int{input.Data1()}, size > 1 ? 1 : 0);
            QCOMPARE(int{input.Data2()}, size > 2 ? 2 : 0);
            input.setCommand(MidiInput::CommandDrop);
        }
    }

    if (startsShortMessage) {
        QCOMPARE(sent.size(), std::size_t{1});
        QCOMPARE(taken, std::vector<int>{static_cast<int>(sent[0].size())});
        const std::vector<int> expected{status, 1, 2};
        QCOMPARE(sent[0], std::vector<int>(expected.begin(), expected.begin() + taken[0]));
        QCOMPARE(outputErrors.size(), 0);
        QCOMPARE(input.malformedCount(), std::uint64_t{2});
    } else {
        // Refused by both: the output says it did not send, the input drops every form as
        // malformed.
        QVERIFY(sent.empty());
        QVERIFY(taken.empty());
        QCOMPARE(outputErrors.size(), 1);
        QCOMPARE(outputErrors[0][0].toInt(), int(MidiPortError::NotSent));
        QCOMPARE(input.malformedCount(), std::uint64_t{3});
        if (undefined) {
            QCOMPARE(input.malformedCount(InputEventKind::UndefinedStatus), std::uint64_t{3});
        }
    }
}

QTEST_GUILESS_MAIN(TestStatusBytes)
#include "tst_status_bytes.moc"
