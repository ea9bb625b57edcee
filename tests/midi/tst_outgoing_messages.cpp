// Every kind of message the program originates, on every channel, as it reaches a device.
#include "channel/ChannelState.h"
#include "channel/OutgoingMessages.h"
#include "channel/PatchNames.h"
#include "devices/MidiDeviceRegistry.h"
#include "loopback/LoopbackBackend.h"
#include "port/MidiOutput.h"

#include <QSet>
#include <QTest>

// Sends program change, pan, keyboard note and test note messages through a real output port into
// a loopback device and compares the bytes that arrive. A fresh loopback backend, registry and
// open output are built before each test function and each data row, so a recorded message list
// starts empty. The channel is kept from 0 to 15 in the state and is added to the status byte. The
// last test checks the table of patch names and sends nothing.
class OutgoingMessagesTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void every_message_goes_out_on_the_selected_channel_data();
    void every_message_goes_out_on_the_selected_channel();
    void messages_read_only_the_selected_channel_tables();
    void patch_names_are_the_128_programs_in_order();

private:
    std::shared_ptr<LoopbackBackend> m_loopback;
    std::shared_ptr<LoopbackOutput> m_device;
    std::unique_ptr<MidiOutput> m_output;
};

void OutgoingMessagesTest::init() {
    m_loopback = std::make_shared<LoopbackBackend>();
    m_device = m_loopback->addOutput(QStringLiteral("A"));
    // The registry is a local because the output is handed a shared pointer to it; the backend and
    // device are members so that tests can read what arrived.
    auto registry = std::make_shared<MidiDeviceRegistry>();
    registry->addBackend(m_loopback);
    m_output = std::make_unique<MidiOutput>(registry);
    m_output->setDeviceIndex(0);
    m_output->setCommand(MidiOutput::CommandOpen);
    QVERIFY(m_device->isOpen());
}

void OutgoingMessagesTest::every_message_goes_out_on_the_selected_channel_data() {
    QTest::addColumn<int>("channel");  // as shown, 1 to 16
    for (int channel = 1; channel <= 16; ++channel) {
        QTest::addRow("channel %d", channel) << channel;
    }
}

void OutgoingMessagesTest::every_message_goes_out_on_the_selected_channel() {
    QFETCH(int, channel);
    // Rows count channels from 1 but the state and its tables count from 0, so channel 16 uses
    // index 15.
    const int c = channel - 1;
    ChannelState state;
    state.CurrentChannel = static_cast<std::int16_t>(c);
    state.CurrentVolume = 90;
    state.ChannelPatch[c] = 127;
    state.ChannelPan[c] = 64;
    m_output->setTime(77);  // a time left over from an earlier test note is not carried on

    sendProgramChange(*m_output, state);
    sendPan(*m_output, state);
    sendKeyboardNote(*m_output, state, 40);
    sendKeyboardRelease(*m_output, state, 40);
    // The note, velocity and time of a test note are passed as text, and must arrive as the
    // numbers 60, 120 and 250.
    sendTestNote(*m_output, state, QStringLiteral("60"), QStringLiteral("120"),
                 QStringLiteral("250"));
    sendTestRelease(*m_output, state, QStringLiteral("60"));

    const std::vector<LoopbackMessage> sent = m_device->messages();
    QCOMPARE(sent.size(), 6u);
    // Wire bytes paired with time. A program change has one data byte, a release is a note on with
    // velocity 0, and the test note alone carries a time: the 77 set above must not show up
    // anywhere.
    const std::vector<std::pair<std::vector<int>, int>> expected{
        {{192 + c, 127}, 0},   {{176 + c, 10, 64}, 0},    {{144 + c, 40, 90}, 0},
        {{144 + c, 40, 0}, 0}, {{144 + c, 60, 120}, 250}, {{144 + c, 60, 0}, 0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        QCOMPARE(sent[i].wire(), expected[i].first);
        QCOMPARE(int(sent[i].time), expected[i].second);
    }
    // Literal values for the highest channel, so the check does not rest on the same sum as the
    // expected list: 144 + 15 = 159, 176 + 15 = 191 and 192 + 15 = 207.
    if (channel == 16) {
        QCOMPARE(int(sent[2].bytes[0]), 159);
        QCOMPARE(int(sent[1].bytes[0]), 191);
        QCOMPARE(int(sent[0].bytes[0]), 207);
    }
}

// Both channels hold different values, so reading the wrong entry shows: with channel 1 selected,
// patch 5 and pan 22 must go out, not 3 and 11.
void OutgoingMessagesTest::messages_read_only_the_selected_channel_tables() {
    ChannelState state;
    state.ChannelPatch = {3, 5};
    state.ChannelPan = {11, 22};
    state.CurrentChannel = 1;
    sendProgramChange(*m_output, state);
    sendPan(*m_output, state);
    QCOMPARE(m_device->wireMessages(), (std::vector<std::vector<int>>{{193, 5}, {177, 10, 22}}));
}

void OutgoingMessagesTest::patch_names_are_the_128_programs_in_order() {
    // A set drops duplicates, so a size of 128 shows that no name fills two places; the entries
    // compared afterwards pin the order at both ends and in between.
    QSet<QString> distinct;
    for (const char* name : PatchNames) {
        QVERIFY(name && *name);
        distinct.insert(QString::fromLatin1(name));
    }
    QCOMPARE(distinct.size(), 128);
    QCOMPARE(PatchNames[0], "Acoustic Grand Piano");
    QCOMPARE(PatchNames[3], "Honkytonk Piano");
    QCOMPARE(PatchNames[17], "Percuss. Organ");
    QCOMPARE(PatchNames[81], "Lead 2 (saw tooth)");
    QCOMPARE(PatchNames[99], "FX 4 (atmo - sphere)");
    QCOMPARE(PatchNames[115], "Wood block");
    QCOMPARE(PatchNames[127], "Gunshot");
}

QTEST_GUILESS_MAIN(OutgoingMessagesTest)
#include "tst_outgoing_messages.moc"
