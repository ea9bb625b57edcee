// Between Universal MIDI Packets and MIDI 1.0 bytes, as PipeWire 1.4 carries MIDI: every short
// message and system exclusive goes out and comes back unchanged, a system exclusive in many
// packets (over several buffers too) comes back whole, running status is spelled out, and a
// packet that is no MIDI 1.0 reaches the input's rule as a malformed event.
#include "backends/pipewire/UmpCodec.h"
#include "message/MidiStatus.h"

#include <QRandomGenerator>
#include <QTest>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

// The vector's range constructor turns each char into an unsigned byte, so 0x90 stays 0x90 even
// where char is signed.
Bytes hex(const char* text) {
    const QByteArray bytes = QByteArray::fromHex(text);
    return {bytes.begin(), bytes.end()};
}

// The tables must spell their events in this form, lower case with a single space between bytes.
// No bytes give an empty array, which is how an empty event appears in the results.
QByteArray shown(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()))
        .toHex(' ');
}

/// What a decoder gave: each event as spaced hex, "too large" for one that outgrew the buffer.
struct Recorder {
    QList<QByteArray> events;
    // The bytes are turned into text at once, so nothing refers to the decoder's buffer after the
    // call.
    void event(std::span<const std::uint8_t> bytes) {
        events.push_back(shown({bytes.begin(), bytes.end()}));
    }
    // The entry takes its place in the order of events, and no hex text can be mistaken for it.
    void exclusiveTooLarge() { events.push_back("too large"); }
};

// A new encoder for each call means that no running status comes over from an earlier stream. The
// words of all packets are joined without marks, since the first word of a packet tells its
// length.
Words encoded(const Bytes& bytes) {
    Ump::Encoder encoder;
    Words words;
    const bool fitted = encoder.encode(bytes, [&](std::span<const std::uint32_t> packet) {
        words.insert(words.end(), packet.begin(), packet.end());
        return true;
    });
    // QVERIFY returns without a value when it fails, which a function with a result cannot do, so
    // the helper ends the program instead.
    if (!fitted) {
        qFatal("nothing limits the room here");
    }
    return words;
}

// All words are given in one call, so a packet that is incomplete at the end counts as cut short.
QList<QByteArray> decoded(const Words& words) {
    Ump::Decoder decoder;
    Recorder recorder;
    decoder.decode(words, recorder);
    return recorder.events;
}

// The result is dataBytes + 2 long, with F0 and F7. The same seed gives the same bytes, and the
// bound of 0x80 keeps them from 0 to 0x7F, so none can be taken for a status.
Bytes exclusiveOf(std::size_t dataBytes, std::uint32_t seed) {
    QRandomGenerator random(seed);
    Bytes bytes{0xF0};
    for (std::size_t i = 0; i < dataBytes; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(random.bounded(0x80)));
    }
    bytes.push_back(0xF7);
    return bytes;
}

}  // namespace

class TestUmpCodec : public QObject {
    Q_OBJECT

private slots:
    void short_message_is_one_packet_both_ways_data();
    void short_message_is_one_packet_both_ways();
    void system_exclusive_comes_back_whole_data();
    void system_exclusive_comes_back_whole();
    void system_exclusive_over_several_buffers_comes_back_whole();
    void running_status_is_spelled_out_data();
    void running_status_is_spelled_out();
    void real_time_within_a_system_exclusive_goes_first();
    void malformed_packets_reach_the_rule_data();
    void malformed_packets_reach_the_rule();
    void system_exclusive_too_large_is_said_and_the_next_passes();
    void encoder_stops_where_room_runs_out();
    void random_streams_come_back_unchanged();
};

void TestUmpCodec::short_message_is_one_packet_both_ways_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<quint32>("word");
    // Channel voice in a MIDI 1.0 packet (type 2), the rest in system packets (type 1), group 0.
    QTest::newRow("note on") << QByteArray("903c64") << quint32{0x20903C64};
    QTest::newRow("note off, channel 16") << QByteArray("8f4000") << quint32{0x208F4000};
    QTest::newRow("poly pressure") << QByteArray("a1027f") << quint32{0x20A1027F};
    QTest::newRow("controller") << QByteArray("b3070a") << quint32{0x20B3070A};
    // A message of two bytes leaves the last byte of its word at zero. The decoder has to take the
    // length from the status, or c4 05 would come back with a third byte.
    QTest::newRow("program change") << QByteArray("c405") << quint32{0x20C40500};
    QTest::newRow("channel pressure") << QByteArray("d930") << quint32{0x20D93000};
    QTest::newRow("pitch bend") << QByteArray("e0007f") << quint32{0x20E0007F};
    QTest::newRow("time code") << QByteArray("f135") << quint32{0x10F13500};
    QTest::newRow("song position") << QByteArray("f20102") << quint32{0x10F20102};
    QTest::newRow("song select") << QByteArray("f303") << quint32{0x10F30300};
    QTest::newRow("tune request") << QByteArray("f6") << quint32{0x10F60000};
    QTest::newRow("clock") << QByteArray("f8") << quint32{0x10F80000};
    QTest::newRow("start") << QByteArray("fa") << quint32{0x10FA0000};
    QTest::newRow("active sensing") << QByteArray("fe") << quint32{0x10FE0000};
    QTest::newRow("reset") << QByteArray("ff") << quint32{0x10FF0000};
}

void TestUmpCodec::short_message_is_one_packet_both_ways() {
    QFETCH(QByteArray, message);
    QFETCH(quint32, word);
    const Bytes bytes = hex(message.constData());
    // Each direction is compared with the written-out word, so an error made alike by encoder and
    // decoder cannot cancel itself out.
    QCOMPARE(encoded(bytes), Words{word});
    QCOMPARE(decoded({word}), QList<QByteArray>{shown(bytes)});
}

void TestUmpCodec::system_exclusive_comes_back_whole_data() {
    // A packet holds up to six data bytes, and even an empty exclusive needs one. For 1000 bytes,
    // 166 packets hold 996 and one more holds the last 4, which makes 167.
    QTest::addColumn<int>("dataBytes");
    QTest::addColumn<int>("packets");
    QTest::newRow("empty") << 0 << 1;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("one packet full") << 6 << 1;
    QTest::newRow("one over") << 7 << 2;
    QTest::newRow("two packets full") << 12 << 2;
    QTest::newRow("three packets") << 13 << 3;
    QTest::newRow("a bank dump") << 1000 << 167;
    // F0 and F7 count towards the largest size, hence the 2 taken off. The packet count is written
    // out and fits 65533 to 65538 data bytes, so it has to follow if the constant changes.
    QTest::newRow("largest taken") << int{DefaultMaxExclusiveSize - 2} << 10923;
}

void TestUmpCodec::system_exclusive_comes_back_whole() {
    QFETCH(int, dataBytes);
    QFETCH(int, packets);
    const Bytes message = exclusiveOf(static_cast<std::size_t>(dataBytes), 7);
    const Words words = encoded(message);
    QCOMPARE(words.size(), static_cast<std::size_t>(packets) * 2);
    // Complete alone; else start, continue..., end; each packet says how many bytes it holds.
    std::size_t carried = 0;
    for (std::size_t i = 0; i < words.size(); i += 2) {
        QCOMPARE(Ump::messageType(words[i]), std::uint8_t{3});
        // The top byte holds the type and group, the next four bits the packet's place in the
        // message, and the four after them its byte count.
        const std::uint32_t status = (words[i] >> 20) & 0x0F;
        // With 13 data bytes the three packets start at words 0, 2 and 4 and have the places 1, 2
        // and 3, with 6, 6 and 1 bytes. A single packet is 0.
        const std::uint32_t expected =
            packets == 1 ? 0 : (i == 0 ? 1 : (i + 2 == words.size() ? 3 : 2));
        QCOMPARE(status, expected);
        carried += (words[i] >> 16) & 0x0F;
    }
    // F0 and F7 are not carried in the packets. Their place is taken by the start and end marks,
    // and the decoder puts them back.
    QCOMPARE(carried, static_cast<std::size_t>(dataBytes));
    QCOMPARE(decoded(words), QList<QByteArray>{shown(message)});
}

void TestUmpCodec::system_exclusive_over_several_buffers_comes_back_whole() {
    // Forty data bytes make seven packets, six full ones and one with 4 bytes, so six calls have
    // to pass without an event.
    const Bytes message = exclusiveOf(40, 3);
    const Words words = encoded(message);
    Ump::Decoder decoder;
    Recorder recorder;
    // One packet a buffer, as a sender that writes them over several cycles.
    for (std::size_t i = 0; i < words.size(); i += 2) {
        // The same decoder is used for all calls, because it keeps the unfinished message between
        // them.
        decoder.decode(std::span<const std::uint32_t>(words).subspan(i, 2), recorder);
        if (i + 2 < words.size()) {
            QVERIFY2(recorder.events.isEmpty(), "nothing before the last packet");
        }
    }
    QCOMPARE(recorder.events, QList<QByteArray>{shown(message)});
}

void TestUmpCodec::running_status_is_spelled_out_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<QByteArray>>("messages");
    // The last note lacks its velocity: it makes no packet.
    QTest::newRow("notes") << QByteArray("903c643e0040")
                           << QList<QByteArray>{"90 3c 64", "90 3e 00"};
    QTest::newRow("program changes") << QByteArray("c00506") << QList<QByteArray>{"c0 05", "c0 06"};
    // Real time leaves running status alone; system common ends it.
    QTest::newRow("through a clock")
        << QByteArray("b007f8010a02") << QList<QByteArray>{"f8", "b0 07 01", "b0 0a 02"};
    // The first note has only 30 when f6 comes, so it is dropped. The bytes 31 64 40 then have no
    // status to belong to and are dropped as well.
    QTest::newRow("ended by system common")
        << QByteArray("9030f6316440") << QList<QByteArray>{"f6"};
    QTest::newRow("a new status cuts one short")
        << QByteArray("9030803000") << QList<QByteArray>{"80 30 00"};
    QTest::newRow("no status at all") << QByteArray("3c64") << QList<QByteArray>{};
    // f4 is an undefined system common status, f9 and fd are undefined real time ones. They make
    // no packets, nor do the data bytes after them.
    QTest::newRow("undefined status") << QByteArray("f4f9fd0102") << QList<QByteArray>{};
}

void TestUmpCodec::running_status_is_spelled_out() {
    QFETCH(QByteArray, stream);
    QFETCH(QList<QByteArray>, messages);
    // An empty list also shows that the encoder wrote no bad packet, because the decoder would
    // have given an event for it.
    QCOMPARE(decoded(encoded(hex(stream.constData()))), messages);
}

void TestUmpCodec::real_time_within_a_system_exclusive_goes_first() {
    // The clock stands after the third data byte. An exclusive is reported only when its last
    // packet has been read, so the clock comes out first and the nine data bytes around it stay
    // together.
    QCOMPARE(decoded(encoded(hex("f0010203f8040506070809f7"))),
             (QList<QByteArray>{"f8", "f0 01 02 03 04 05 06 07 08 09 f7"}));
}

void TestUmpCodec::malformed_packets_reach_the_rule_data() {
    QTest::addColumn<Words>("words");
    QTest::addColumn<QList<QByteArray>>("events");
    const QByteArray none;  // an empty event: the input counts it as malformed
    QTest::newRow("channel status in a system packet")
        << Words{0x10903C64} << QList<QByteArray>{none};
    QTest::newRow("system status in a channel packet")
        << Words{0x20F80000} << QList<QByteArray>{none};
    QTest::newRow("system exclusive in a system packet")
        << Words{0x10F00000} << QList<QByteArray>{none};
    // The rule, not the codec, judges a data byte out of range or an undefined status.
    QTest::newRow("data byte out of range") << Words{0x20903C80} << QList<QByteArray>{"90 3c 80"};
    QTest::newRow("undefined status") << Words{0x10F40000} << QList<QByteArray>{"f4"};
    // Type 4 is two words long. Both are passed over together, so the packet gives one malformed
    // event and its second word is not read as a packet of its own.
    QTest::newRow("MIDI 2.0 note on") << Words{0x40903C00, 0xFFFF0000} << QList<QByteArray>{none};
    QTest::newRow("continuation with no start")
        << Words{0x30220102, 0x00000000} << QList<QByteArray>{none};
    // The count of 7 is more than the six bytes the packet has room for, so no part of it is used.
    QTest::newRow("seven bytes in a packet")
        << Words{0x30070102, 0x03040506} << QList<QByteArray>{none};
    // The second packet is of type 3 and needs two words, but only one is left. The note before it
    // still comes through.
    QTest::newRow("cut short") << Words{0x20903C64, 0x30020102}
                               << QList<QByteArray>{"90 3c 64", none};
    // The first packet is a start with six bytes, the second a complete message with two. The
    // unfinished one is handed on without F7, so the input's rule can see that it is broken.
    QTest::newRow("a start cuts one short")
        << Words{0x30160102, 0x03040506, 0x30020708, 0x00000000}
        << QList<QByteArray>{"f0 01 02 03 04 05 06", "f0 07 08 f7"};
    // Two utility packets of one word each and a stream packet of four come before the note. They
    // are passed over without an event, not even an empty one, so they are not counted as
    // malformed.
    QTest::newRow("utility and stream packets say nothing")
        << Words{0x00000000, 0x00201234, 0xF0000000, 0, 0, 0, 0x20903C64}
        << QList<QByteArray>{"90 3c 64"};
}

void TestUmpCodec::malformed_packets_reach_the_rule() {
    QFETCH(Words, words);
    QFETCH(QList<QByteArray>, events);
    QCOMPARE(decoded(words), events);
}

void TestUmpCodec::system_exclusive_too_large_is_said_and_the_next_passes() {
    // With F0 and F7 this is one byte more than the largest size.
    Words words = encoded(exclusiveOf(DefaultMaxExclusiveSize - 1, 5));
    const Words next = encoded(hex("f00102f7903c64"));
    words.insert(words.end(), next.begin(), next.end());
    // The large message leaves a single entry and no part of its bytes, and the decoder is ready
    // for the next start.
    QCOMPARE(decoded(words), (QList<QByteArray>{"too large", "f0 01 02 f7", "90 3c 64"}));
}

void TestUmpCodec::encoder_stops_where_room_runs_out() {
    Ump::Encoder encoder;
    Words words;
    // A packet is taken whole or refused whole, and the room is measured by what words already
    // holds.
    const auto twoWords = [&](std::span<const std::uint32_t> packet) {
        if (words.size() + packet.size() > 2) {
            return false;
        }
        words.insert(words.end(), packet.begin(), packet.end());
        return true;
    };
    // Each of the three messages needs one word, so the clock is refused. The two notes written
    // before it stay in the output.
    QVERIFY(!encoder.encode(hex("903c64903e64f8"), twoWords));
    QCOMPARE(words, (Words{0x20903C64, 0x20903E64}));
    // It starts afresh: no running status is left over from the stream it gave up on.
    words.clear();
    // Had the status 90 been kept, these two bytes would make the packet 0x20904064. Without a
    // status they make none, and since no packet was refused the call succeeds.
    QVERIFY(encoder.encode(hex("4064"), twoWords));
    QVERIFY(words.empty());
}

void TestUmpCodec::random_streams_come_back_unchanged() {
    QRandomGenerator random(2027);
    for (int round = 0; round < 50; ++round) {
        Bytes stream;
        QList<QByteArray> messages;
        for (int i = 0; i < 200; ++i) {
            Bytes message;
            if (random.bounded(10) == 0) {
                message = exclusiveOf(random.bounded(40), random.generate());
            } else {
                // The status runs from 0x80 to 0xEF, so only channel messages are made here. Real
                // time is left out, as are the undefined statuses, which would make no packet.
                const auto status = static_cast<std::uint8_t>(0x80 + random.bounded(0x70));
                message.push_back(status);
                // The message length includes the status, so the count starts at 1: a program
                // change of length 2 gets one data byte.
                for (std::size_t n = 1; n < MidiStatus::shortMessageLength(status); ++n) {
                    message.push_back(static_cast<std::uint8_t>(random.bounded(0x80)));
                }
            }
            stream.insert(stream.end(), message.begin(), message.end());
            messages.push_back(shown(message));
        }
        QCOMPARE(decoded(encoded(stream)), messages);
    }
}

// The codec needs neither an event loop nor an application object, so the test runs without one.
QTEST_APPLESS_MAIN(TestUmpCodec)
#include "tst_ump_codec.moc"
