// Between ALSA sequencer events and MIDI bytes, without a sequencer: what a client can put into
// an event (values above 127, a channel above 16) reaches the input's rule unmasked, a system
// exclusive in pieces is put together before it is judged, and every short message goes out and
// comes back unchanged.
#include "HostileEvents.h"
#include "backends/alsa/AlsaEventCodec.h"
#include "message/InputEventKind.h"

#include <QRandomGenerator>
#include <QTest>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

/// One event as a client sends it, kept with the bytes of a system exclusive piece.
struct Sent {
    snd_seq_event_t event{};
    Bytes piece;
};

Sent fixed(snd_seq_event_type_t type) {
    Sent sent;
    sent.event.type = type;
    sent.event.flags = SND_SEQ_EVENT_LENGTH_FIXED;
    return sent;
}

Sent note(snd_seq_event_type_t type, unsigned channel, unsigned number, unsigned velocity) {
    Sent sent = fixed(type);
    sent.event.data.note.channel = static_cast<unsigned char>(channel);
    sent.event.data.note.note = static_cast<unsigned char>(number);
    sent.event.data.note.velocity = static_cast<unsigned char>(velocity);
    return sent;
}

Sent control(snd_seq_event_type_t type, unsigned channel, unsigned param, int value) {
    Sent sent = fixed(type);
    sent.event.data.control.channel = static_cast<unsigned char>(channel);
    sent.event.data.control.param = param;
    sent.event.data.control.value = value;
    return sent;
}

Sent piece(const QByteArray& hex) {
    Sent sent;
    sent.event.type = SND_SEQ_EVENT_SYSEX;
    sent.event.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
    const QByteArray bytes = QByteArray::fromHex(hex);
    sent.piece.assign(bytes.begin(), bytes.end());
    return sent;
}

Bytes hex(const char* text) {
    const QByteArray bytes = QByteArray::fromHex(text);
    return {bytes.begin(), bytes.end()};
}

// Everything the codec hands on for the events, in order.
std::vector<Bytes> decodeAll(AlsaEventCodec& codec, std::vector<Sent> events) {
    std::vector<Bytes> out;
    for (Sent& sent : events) {
        if (sent.event.type == SND_SEQ_EVENT_SYSEX) {
            sent.event.data.ext.len = static_cast<unsigned int>(sent.piece.size());
            sent.event.data.ext.ptr = sent.piece.data();
        }
        for (auto bytes : codec.decode(sent.event)) {
            out.emplace_back(bytes.begin(), bytes.end());
        }
    }
    return out;
}

QString dump(const std::vector<Bytes>& messages) {
    QStringList parts;
    for (const Bytes& m : messages) {
        parts << QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(m.data()), static_cast<qsizetype>(m.size()))
                .toHex(' '));
    }
    return parts.join(QStringLiteral(" | "));
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<Sent>)
Q_DECLARE_METATYPE(std::vector<Bytes>)
Q_DECLARE_METATYPE(InputEventKind)

class AlsaEventCodecTest : public QObject {
    Q_OBJECT

private slots:
    void each_event_gives_the_bytes_it_stands_for_unmasked_data();
    void each_event_gives_the_bytes_it_stands_for_unmasked();
    void an_exclusive_in_pieces_is_put_together_before_it_is_judged_data();
    void an_exclusive_in_pieces_is_put_together_before_it_is_judged();
    void every_short_message_goes_out_and_comes_back_unchanged();
    void hostile_events_cut_into_pieces_meet_the_input_rule_whole();
};

void AlsaEventCodecTest::each_event_gives_the_bytes_it_stands_for_unmasked_data() {
    QTest::addColumn<std::vector<Sent>>("events");
    QTest::addColumn<std::vector<Bytes>>("expected");
    QTest::addColumn<InputEventKind>("kind");  // of the first message handed on
    using K = InputEventKind;
    const auto row = [](const char* name, Sent sent, const std::vector<Bytes>& expected, K kind) {
        QTest::newRow(name) << std::vector<Sent>{std::move(sent)} << expected << kind;
    };
    row("note on", note(SND_SEQ_EVENT_NOTEON, 1, 60, 100), {hex("913c64")}, K::ShortMessage);
    row("note on, velocity 0 stays a note on", note(SND_SEQ_EVENT_NOTEON, 0, 60, 0),
        {hex("903c00")}, K::ShortMessage);
    row("note off", note(SND_SEQ_EVENT_NOTEOFF, 15, 127, 64), {hex("8f7f40")}, K::ShortMessage);
    row("note number 200", note(SND_SEQ_EVENT_NOTEON, 0, 200, 100), {hex("90c864")},
        K::DataByteOutOfRange);
    row("velocity 128", note(SND_SEQ_EVENT_NOTEON, 0, 60, 128), {hex("903c80")},
        K::DataByteOutOfRange);
    row("channel 17", note(SND_SEQ_EVENT_NOTEON, 16, 60, 100), {hex("90ff64")},
        K::DataByteOutOfRange);
    row("aftertouch", note(SND_SEQ_EVENT_KEYPRESS, 2, 61, 5), {hex("a23d05")}, K::ShortMessage);
    row("controller", control(SND_SEQ_EVENT_CONTROLLER, 0, 7, 99), {hex("b00763")},
        K::ShortMessage);
    row("controller value 300", control(SND_SEQ_EVENT_CONTROLLER, 0, 7, 300), {hex("b007ff")},
        K::DataByteOutOfRange);
    row("controller value -1", control(SND_SEQ_EVENT_CONTROLLER, 0, 7, -1), {hex("b007ff")},
        K::DataByteOutOfRange);
    row("controller number 1000", control(SND_SEQ_EVENT_CONTROLLER, 0, 1000, 1), {hex("b0ff01")},
        K::DataByteOutOfRange);
    row("program change", control(SND_SEQ_EVENT_PGMCHANGE, 3, 0, 5), {hex("c305")},
        K::ShortMessage);
    row("program change 128", control(SND_SEQ_EVENT_PGMCHANGE, 3, 0, 128), {hex("c380")},
        K::DataByteOutOfRange);
    row("channel pressure", control(SND_SEQ_EVENT_CHANPRESS, 4, 0, 80), {hex("d450")},
        K::ShortMessage);
    row("pitch bend centre", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, 0), {hex("e00040")},
        K::ShortMessage);
    row("pitch bend lowest", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, -8192), {hex("e00000")},
        K::ShortMessage);
    row("pitch bend highest", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, 8191), {hex("e07f7f")},
        K::ShortMessage);
    row("pitch bend beyond", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, 8192), {hex("e0ffff")},
        K::DataByteOutOfRange);
    row("14-bit controller", control(SND_SEQ_EVENT_CONTROL14, 0, 7, 1000),
        {hex("b00707"), hex("b02768")}, K::ShortMessage);
    row("registered parameter", control(SND_SEQ_EVENT_REGPARAM, 1, 0, 0x81),
        {hex("b16500"), hex("b16400"), hex("b10601"), hex("b12601")}, K::ShortMessage);
    row("song position", control(SND_SEQ_EVENT_SONGPOS, 0, 0, 0x1234), {hex("f23424")},
        K::ShortMessage);
    row("song select", control(SND_SEQ_EVENT_SONGSEL, 0, 0, 3), {hex("f303")}, K::ShortMessage);
    row("time code", control(SND_SEQ_EVENT_QFRAME, 0, 0, 0x71), {hex("f171")}, K::ShortMessage);
    row("clock", fixed(SND_SEQ_EVENT_CLOCK), {hex("f8")}, K::ShortMessage);
    row("reset", fixed(SND_SEQ_EVENT_RESET), {hex("ff")}, K::ShortMessage);
    row("tune request", fixed(SND_SEQ_EVENT_TUNE_REQUEST), {hex("f6")}, K::ShortMessage);
    // No MIDI bytes: nothing to judge.
    row("a note with a length", note(SND_SEQ_EVENT_NOTE, 0, 60, 100), {}, K::Empty);
    row("a port's start", fixed(SND_SEQ_EVENT_PORT_START), {}, K::Empty);
    row("tempo", control(SND_SEQ_EVENT_TEMPO, 0, 0, 500000), {}, K::Empty);
}

void AlsaEventCodecTest::each_event_gives_the_bytes_it_stands_for_unmasked() {
    QFETCH(std::vector<Sent>, events);
    QFETCH(std::vector<Bytes>, expected);
    QFETCH(InputEventKind, kind);
    AlsaEventCodec codec;
    const std::vector<Bytes> got = decodeAll(codec, events);
    QVERIFY2(got == expected, qPrintable(dump(got)));
    if (!got.empty()) {
        QCOMPARE(classifyInputEvent(got.front()), kind);
    }
}

void AlsaEventCodecTest::an_exclusive_in_pieces_is_put_together_before_it_is_judged_data() {
    QTest::addColumn<std::vector<Sent>>("events");
    QTest::addColumn<std::vector<Bytes>>("expected");
    const Sent clock = fixed(SND_SEQ_EVENT_CLOCK);
    const Sent noteOn = note(SND_SEQ_EVENT_NOTEON, 0, 60, 100);
    QTest::newRow("whole in one") << std::vector<Sent>{piece("f07e7f0901f7")}
                                  << std::vector<Bytes>{hex("f07e7f0901f7")};
    QTest::newRow("in three pieces")
        << std::vector<Sent>{piece("f001"), piece("0203"), piece("04f7")}
        << std::vector<Bytes>{hex("f001020304f7")};
    QTest::newRow("clock between the pieces cuts nothing short")
        << std::vector<Sent>{piece("f001"), clock, piece("02f7")}
        << std::vector<Bytes>{hex("f8"), hex("f00102f7")};
    QTest::newRow("cut short by a note")
        << std::vector<Sent>{piece("f00102"), noteOn, piece("03f7")}
        << std::vector<Bytes>{hex("f00102"), hex("903c64"), hex("03f7")};
    QTest::newRow("cut short by another exclusive")
        << std::vector<Sent>{piece("f00102"), piece("f003f7")}
        << std::vector<Bytes>{hex("f00102"), hex("f003f7")};
    QTest::newRow("the rest of one whose beginning never came")
        << std::vector<Sent>{piece("0102f7"), noteOn}
        << std::vector<Bytes>{hex("0102f7"), hex("903c64")};
    QTest::newRow("a byte of 0x80 or more inside")
        << std::vector<Sent>{piece("f001"), piece("90f7")} << std::vector<Bytes>{hex("f00190f7")};
    QTest::newRow("an empty piece is nothing")
        << std::vector<Sent>{piece("f001"), piece(""), piece("f7")}
        << std::vector<Bytes>{hex("f001f7")};
}

void AlsaEventCodecTest::an_exclusive_in_pieces_is_put_together_before_it_is_judged() {
    QFETCH(std::vector<Sent>, events);
    QFETCH(std::vector<Bytes>, expected);
    AlsaEventCodec codec;
    const std::vector<Bytes> got = decodeAll(codec, events);
    QVERIFY2(got == expected, qPrintable(dump(got)));
    // Nothing is left waiting.
    QVERIFY(codec.flush().empty());
}

// Every status that starts a short message, with data bytes at their edges: encoded as the
// thru path writes it and decoded as an input reads it, it is the same message.
void AlsaEventCodecTest::every_short_message_goes_out_and_comes_back_unchanged() {
    AlsaEventCodec codec;
    int checked = 0;
    for (int status = 0x80; status <= 0xFF; ++status) {
        const int length = InputRuleModel::messageLength(status);
        if (length == 0) {
            continue;
        }
        for (const int data : {0, 1, 0x40, 0x7E, 0x7F}) {
            Bytes message{static_cast<std::uint8_t>(status)};
            for (int i = 1; i < length; ++i) {
                message.push_back(static_cast<std::uint8_t>(i == 1 ? data : 0x7F - data));
            }
            snd_seq_event_t event;
            QVERIFY(AlsaEventCodec::encode(message, &event));
            const auto decoded = codec.decode(event);
            QCOMPARE(decoded.size(), std::size_t{1});
            QCOMPARE(Bytes(decoded[0].begin(), decoded[0].end()), message);
            ++checked;
        }
    }
    QVERIFY(checked > 0);
    // Bytes that make no message are not written at all.
    snd_seq_event_t event;
    for (const char* bad : {"", "3c", "903c", "f7", "f4", "f0013c"}) {
        QVERIFY2(!AlsaEventCodec::encode(hex(bad), &event), bad);
    }
}

// A hostile client's events (HostileEventSource), each system exclusive among them cut into
// random pieces with clocks between them: after putting together, the input's rule sees each
// event as it was sent, and so gives each the fate the plain model gives it.
void AlsaEventCodecTest::hostile_events_cut_into_pieces_meet_the_input_rule_whole() {
    HostileEventSource source(20261225);
    QRandomGenerator random(4);
    AlsaEventCodec codec(8192);  // larger than any the source makes
    std::vector<Bytes> expected;
    std::vector<Sent> events;
    for (int i = 0; i < 3000; ++i) {
        const Bytes event = source.next();
        // What a sequencer event can carry: short messages as such, every other run of bytes
        // that starts with F0 as exclusive pieces. The rest makes no event.
        if (classifyInputEvent(event) == InputEventKind::ShortMessage) {
            snd_seq_event_t encoded;
            QVERIFY(AlsaEventCodec::encode(event, &encoded));
            events.push_back({encoded, {}});
            expected.push_back(event);
            continue;
        }
        if (event.empty() || event[0] != 0xF0 || std::count(event.begin(), event.end(), 0xF0) > 1 ||
            std::find(event.begin(), event.end() - 1, 0xF7) != event.end() - 1) {
            continue;  // an F0 or F7 inside would start or end a piece of its own
        }
        for (std::size_t at = 0; at < event.size();) {
            const std::size_t size =
                std::min<std::size_t>(event.size() - at, 1 + random.bounded(300));
            Sent sent = piece({});
            sent.piece.assign(event.begin() + static_cast<std::ptrdiff_t>(at),
                              event.begin() + static_cast<std::ptrdiff_t>(at + size));
            events.push_back(std::move(sent));
            at += size;
            if (at < event.size() && random.bounded(4) == 0) {
                events.push_back(fixed(SND_SEQ_EVENT_CLOCK));
                expected.push_back({0xF8});
            }
        }
        if (event.back() != 0xF7) {
            // Unfinished: the next message shows it never ends.
            events.push_back(note(SND_SEQ_EVENT_NOTEOFF, 0, 1, 2));
            expected.push_back(event);
            expected.push_back(hex("800102"));
        } else {
            expected.push_back(event);
        }
    }
    // A clock that came between the pieces is handed on before the exclusive it came inside.
    std::vector<Bytes> got = decodeAll(codec, events);
    auto byFate = [](const std::vector<Bytes>& messages) {
        ExpectedOutcome outcome;
        for (const Bytes& m : messages) {
            outcome.add(m);
        }
        return outcome;
    };
    const ExpectedOutcome want = byFate(expected);
    const ExpectedOutcome have = byFate(got);
    QCOMPARE(have.passed, want.passed);
    QCOMPARE(have.exclusive, want.exclusive);
    QCOMPARE(have.malformed, want.malformed);
    QVERIFY(want.exclusive > 50 && want.malformed > 10);
}

QTEST_GUILESS_MAIN(AlsaEventCodecTest)
#include "tst_alsa_event_codec.moc"
