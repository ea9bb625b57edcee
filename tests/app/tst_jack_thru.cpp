// MIDI thru when the input and the output are ports of the program's one JACK client: the process
// callback passes messages on in the cycle they arrive, at the frame they arrive, and the wire
// gets exactly the bytes, in exactly the order, that the window's own thru handling sends.
// Needs the "jack" fixture; the peer is the exact libjack peer.

#include "ExactJackPeer.h"
#include "ThruStreams.h"
#include "backends/jack/JackBackend.h"
#include "frmMain.h"
#include "setup/MIDISetupForm.h"

#include <QComboBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

using namespace ThruStreams;

// The program's output is the recorder's input port.
class ToJackRecorder : public Path {
public:
    explicit ToJackRecorder(ExactJackPeer& recorder) : m_peer(recorder) {}
    QString outputName() const override { return m_peer.inputPort(); }
    bool waitForOutput(std::size_t count) override {
        // The window thread must run for what it sends itself (the patch list's program changes).
        return QTest::qWaitFor([&] { return m_peer.received().size() >= count; }, 5000);
    }
    std::vector<QByteArray> output() override {
        std::vector<QByteArray> result;
        for (const auto& arrival : m_peer.received()) {
            result.push_back(arrival.bytes);
        }
        return result;
    }

private:
    ExactJackPeer& m_peer;
};

// A sender and a recorder of their own: one peer for both would close a loop through the
// program, which JACK breaks by delaying it a cycle.
class JackPath : public ToJackRecorder {
public:
    JackPath(ExactJackPeer& sender, ExactJackPeer& recorder)
        : ToJackRecorder(recorder), m_sender(sender) {}
    std::shared_ptr<MidiDeviceRegistry> devices() override {
        auto registry = std::make_shared<MidiDeviceRegistry>();
        // Only JACK: the setup dialog's loading first opens the first peer's output and input,
        // a loop through it, which must not leave the later connections a cycle late.
        registry->addBackend(JackBackend::create(QStringLiteral("VelmoroThruTest")));
        return registry;
    }
    QString inputName() const override { return m_sender.outputPort(); }
    void send(const std::vector<Cycle>& cycles) override {
        QVERIFY2(m_sender.sendCycles(cycles).size() == cycles.size(),
                 qPrintable(m_sender.lastError()));
        // JACK runs its clients in the order of their connections, a cycle at a time: once the
        // sender's next two cycles have run, so has the program's callback for the cycles sent.
        QVERIFY2(m_sender.idle(2), qPrintable(m_sender.lastError()));
    }

private:
    ExactJackPeer& m_sender;
};

// A loopback input and a JACK output: the window thread passes everything on.
class LoopbackToJackPath : public ToJackRecorder {
public:
    using ToJackRecorder::ToJackRecorder;
    std::shared_ptr<MidiDeviceRegistry> devices() override {
        auto registry = std::make_shared<MidiDeviceRegistry>();
        registry->addBackend(m_loopback);
        registry->addBackend(JackBackend::create(QStringLiteral("VelmoroThruTest")));
        return registry;
    }
    QString inputName() const override { return QStringLiteral("C"); }
    void send(const std::vector<Cycle>& cycles) override { inject(*m_input, cycles); }

private:
    std::shared_ptr<LoopbackBackend> m_loopback = std::make_shared<LoopbackBackend>();
    std::shared_ptr<LoopbackInput> m_input = m_loopback->addInput(QStringLiteral("C"));
};

QByteArray exclusive(std::size_t size) {
    QByteArray bytes(static_cast<qsizetype>(size), '\x11');
    bytes[0] = '\xF0';
    bytes[bytes.size() - 1] = '\xF7';
    return bytes;
}

/// Loads the window with the path's devices chosen in the setup dialog and waits out what
/// start-up sends (its program change and pan), so that the recorder holds nothing from it.
/// The window's boxes go to boxes, or are printed without one.
bool loadWithPath(frmMain& window, const Path& path, ExactJackPeer& recorder,
                  QStringList* boxes = nullptr) {
    window.setEndProgram([] {});
    window.setShowMessage([boxes](const QString& text) {
        if (boxes) {
            *boxes << text;
        } else {
            qWarning("box: %s", qPrintable(text));
        }
    });
    QTimer::singleShot(0, &window, [&] {
        MIDISetupForm* setup = window.setupForm();
        selectDevice(setup->ComboMidiIn, path.inputName());
        selectDevice(setup->ComboMidiOut, path.outputName());
        setup->CmdOk->click();
    });
    window.Form_Load();
    if (!QTest::qWaitFor([&] { return recorder.received().size() >= 2; }, 5000)) {
        return false;
    }
    QTest::qWait(50);  // a quiet moment: whatever else start-up sends has come by now
    recorder.clearReceived();
    return true;
}

}  // namespace

class JackThruTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void what_passes_leaves_in_the_cycle_and_at_the_frame_it_arrived();
    void a_message_passed_on_in_the_cycle_is_not_sent_again_after_a_channel_change();
    void hostile_events_are_dropped_whole_and_the_notes_between_pass_data();
    void hostile_events_are_dropped_whole_and_the_notes_between_pass();
    void exclusive_passes_in_the_cycle_at_its_frame_up_to_the_largest_event();
    void exclusive_larger_than_the_jack_output_takes_is_counted();
    void the_wire_gets_what_the_window_path_sends_on_random_streams_data();
    void the_wire_gets_what_the_window_path_sends_on_random_streams();
    void a_sender_killed_with_notes_down_leaves_none_sounding();

private:
    static constexpr int RunsAgain = 3;
    int m_runsAgainLeft = RunsAgain;
    bool anotherRunForXruns(quint64 xrunsBefore, const QString& what);
    std::unique_ptr<ExactJackPeer> m_sender;
    std::unique_ptr<ExactJackPeer> m_peer;
};

void JackThruTest::initTestCase() {
    QVERIFY2(JackBackend::create(QStringLiteral("VelmoroThruProbe")),
             "no JACK server: this test needs the \"jack\" test fixture");
    m_sender = std::make_unique<ExactJackPeer>(QStringLiteral("thru-sender"));
    m_peer = std::make_unique<ExactJackPeer>(QStringLiteral("thru-recorder"));
    QVERIFY2(m_sender->start(), qPrintable(m_sender->lastError()));
    QVERIFY2(m_peer->start(), qPrintable(m_peer->lastError()));
}

void JackThruTest::cleanupTestCase() {
    m_peer.reset();
    m_sender.reset();
}

// A run that lost events while JACK saw an xrun (a loaded machine misses deadlines) is made
// again, from the same budget as the random streams' runs; any other loss fails at once with what
// arrived.
bool JackThruTest::anotherRunForXruns(quint64 xrunsBefore, const QString& what) {
    const auto after = m_peer->stats();
    if (!after || after->xruns == xrunsBefore || m_runsAgainLeft == 0) {
        return false;
    }
    --m_runsAgainLeft;
    qWarning("%s during an xrun: once more, %d more time(s) at most in this test", qPrintable(what),
             m_runsAgainLeft);
    return true;
}

void JackThruTest::what_passes_leaves_in_the_cycle_and_at_the_frame_it_arrived() {
    const auto before = m_peer->stats();
    QVERIFY(before);
    // Once through, or again after an xrun once the path of the run before has gone.
    bool again = false;
    do {
        m_peer->clearReceived();
        JackPath path(*m_sender, *m_peer);
        frmMain window(path.devices());
        QVERIFY(loadWithPath(window, path, *m_peer));

        // Notes on channel 2 (not the selected one) at offsets all over the period.
        QRandomGenerator random(7);
        std::vector<Cycle> cycles;
        std::vector<quint32> offsets;
        for (int i = 0; i < 200; ++i) {
            const quint32 offset = static_cast<quint32>(random.bounded(256));
            offsets.push_back(offset);
            cycles.push_back(
                {{offset, QByteArray::fromHex("91") + char(i % 128) + char(1 + i % 127)}});
        }
        const std::vector<quint32> frames = m_sender->sendCycles(cycles);
        QCOMPARE(frames.size(), cycles.size());
        if (!m_peer->waitForReceived(cycles.size())) {
            const QString what = m_peer->lastError();
            window.shutdown();
            if (anotherRunForXruns(before->xruns, what)) {
                again = true;
                break;
            }
            QFAIL(qPrintable(what));
        }
        QTest::qWait(50);  // a quiet moment: anything more would come now
        const auto& got = m_peer->received();
        QCOMPARE(got.size(), cycles.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].bytes, cycles[i][0].bytes);
            QVERIFY2(got[i].absFrame == frames[i] + offsets[i],
                     qPrintable(QStringLiteral("message %1 sent at frame %2 (offset %3) left at %4")
                                    .arg(i)
                                    .arg(frames[i] + offsets[i])
                                    .arg(offsets[i])
                                    .arg(got[i].absFrame)));
        }
        window.shutdown();
    } while (false);
    if (again) {
        what_passes_leaves_in_the_cycle_and_at_the_frame_it_arrived();
    }
}

// The cycle passes a program change for channel 3 on while channel 1 is selected; the user
// selects channel 3 before the window has taken it. The window then only takes it: the patch
// list, which would send it for the selected channel, does not send it a second time.
void JackThruTest::a_message_passed_on_in_the_cycle_is_not_sent_again_after_a_channel_change() {
    m_peer->clearReceived();
    JackPath path(*m_sender, *m_peer);
    auto devices = path.devices();
    frmMain window(devices);
    QVERIFY(loadWithPath(window, path, *m_peer));

    // Neither sending nor waiting for the peer runs the window's event loop: the window takes
    // the message from its queue only in the wait after the channel change.
    QVERIFY2(m_sender->sendCycle({{0, QByteArray::fromHex("c207")}}),
             qPrintable(m_sender->lastError()));
    QVERIFY(m_peer->waitForReceived(1));
    window.channelControls()->ScrollMIDIChannel->setValue(2);
    QTRY_COMPARE(window.MIDIInput1->QueuedCount(), std::int16_t{0});  // the window has taken it
    QVERIFY(!m_peer->waitForReceived(2, 200));  // a second copy would come now
    QCOMPARE(m_peer->received().size(), std::size_t{1});
    QCOMPARE(m_peer->received()[0].bytes, QByteArray::fromHex("c207"));
    window.shutdown();
}

void JackThruTest::hostile_events_are_dropped_whole_and_the_notes_between_pass_data() {
    QTest::addColumn<bool>("oneCycle");
    QTest::newRow("an event a cycle") << false;
    QTest::newRow("all in one cycle") << true;
}

// What a hostile device sends: SysEx cut short or with bytes after its end, data bytes of 0x80
// and more, a message cut short, an empty event (which JACK accepts). Each is dropped whole;
// nothing of it carries over to the next event. Whole SysEx among them pass.
void JackThruTest::hostile_events_are_dropped_whole_and_the_notes_between_pass() {
    QFETCH(bool, oneCycle);
    const QList<QByteArray> sent{
        QByteArray::fromHex("f00102"),
        QByteArray::fromHex("914040"),
        QByteArray::fromHex("90ffff"),
        QByteArray::fromHex("c180"),
        QByteArray::fromHex("f001f702"),
        QByteArray::fromHex("924141"),
        QByteArray::fromHex("e1ff00"),
        QByteArray::fromHex("9205"),
        QByteArray::fromHex("935050"),
        QByteArray::fromHex("f07e7f0901f7"),
        QByteArray(),
        QByteArray::fromHex("b20740"),
        QByteArray("\xf0", 1) + QByteArray(32000, 0x11) + QByteArray("\xf7", 1),
        QByteArray::fromHex("915a00")};
    // The whole system exclusive messages pass.
    const std::vector<QByteArray> expected{
        QByteArray::fromHex("914040"), QByteArray::fromHex("924141"),
        QByteArray::fromHex("935050"), QByteArray::fromHex("f07e7f0901f7"),
        QByteArray::fromHex("b20740"), sent[12],
        QByteArray::fromHex("915a00")};

    m_peer->clearReceived();
    JackPath path(*m_sender, *m_peer);
    frmMain window(path.devices());
    QStringList boxes;
    QVERIFY(loadWithPath(window, path, *m_peer, &boxes));

    std::vector<Cycle> cycles;
    if (oneCycle) {
        Cycle all;
        for (qsizetype i = 0; i < sent.size(); ++i) {
            // The big SysEx fills most of a cycle's buffer: it goes in a cycle of its own.
            if (sent[i].size() > 1000) {
                cycles.push_back(all);
                all.clear();
                cycles.push_back({{0, sent[i]}});
                continue;
            }
            all.push_back({static_cast<quint32>(i), sent[i]});
        }
        cycles.push_back(all);
    } else {
        for (const QByteArray& bytes : sent) {
            cycles.push_back({{0, bytes}});
        }
    }
    QCOMPARE(m_sender->sendCycles(cycles).size(), cycles.size());
    QVERIFY(m_peer->waitForReceived(expected.size()));
    QTest::qWait(100);  // anything more would come now
    std::vector<QByteArray> got;
    for (const auto& arrival : m_peer->received()) {
        got.push_back(arrival.bytes);
    }
    QCOMPARE(got, expected);
    // One box says what was dropped; nothing else is shown.
    QVERIFY2(boxes.size() == 1, qPrintable(boxes.join(QStringLiteral("\n"))));
    QVERIFY2(boxes[0].contains(QStringLiteral("not valid MIDI")), qPrintable(boxes[0]));
    window.shutdown();
}

// A reset, a short one and one of the largest size a port's buffer takes, among notes of the
// selected channel: each leaves whole, in the cycle and at the frame it came in.
void JackThruTest::exclusive_passes_in_the_cycle_at_its_frame_up_to_the_largest_event() {
    const std::optional<std::size_t> largest = m_sender->maxEventSize();
    QVERIFY2(largest, qPrintable(m_sender->lastError()));
    const auto before = m_peer->stats();
    QVERIFY(before);
    // Once through, or again after an xrun once the path of the run before has gone.
    bool again = false;
    do {
        m_peer->clearReceived();
        JackPath path(*m_sender, *m_peer);
        frmMain window(path.devices());
        QStringList boxes;
        QVERIFY(loadWithPath(window, path, *m_peer, &boxes));

        const std::vector<Cycle> cycles{{{0, QByteArray::fromHex("903c64")},
                                         {5, QByteArray::fromHex("f07e7f0901f7")},
                                         {9, QByteArray::fromHex("f07df7")},
                                         {12, QByteArray::fromHex("803c00")}},
                                        {{3, exclusive(*largest)}},
                                        {{7, QByteArray::fromHex("913c64")}}};
        const std::vector<quint32> frames = m_sender->sendCycles(cycles);
        QCOMPARE(frames.size(), cycles.size());
        std::vector<ExactJackPeer::Arrival> expected;
        for (std::size_t i = 0; i < cycles.size(); ++i) {
            for (const Event& event : cycles[i]) {
                expected.push_back({frames[i] + event.offset, event.bytes});
            }
        }
        if (!m_peer->waitForReceived(expected.size())) {
            const QString what = m_peer->lastError();
            window.shutdown();
            if (anotherRunForXruns(before->xruns, what)) {
                again = true;
                break;
            }
            QFAIL(
                qPrintable(what + QStringLiteral("; boxes: ") + boxes.join(QStringLiteral(" | "))));
        }
        QTest::qWait(50);  // anything more would come now
        QVERIFY2(m_peer->received() == expected, "not each one whole, in order, at its frame");
        QCOMPARE(boxes, QStringList{});
        QCOMPARE(window.MIDIInput1->malformedCount(), std::uint64_t{0});
        window.shutdown();
    } while (false);
    if (again) {
        exclusive_passes_in_the_cycle_at_its_frame_up_to_the_largest_event();
    }
}

// The window's path to a JACK output: what the port's buffer takes in one event passes, one byte
// more is dropped and said in the box about dropped input.
void JackThruTest::exclusive_larger_than_the_jack_output_takes_is_counted() {
    const std::optional<std::size_t> largest = m_sender->maxEventSize();
    QVERIFY2(largest, qPrintable(m_sender->lastError()));
    QVERIFY(*largest < DefaultMaxExclusiveSize);
    m_peer->clearReceived();
    LoopbackToJackPath path(*m_peer);
    frmMain window(path.devices());
    QStringList boxes;
    QVERIFY(loadWithPath(window, path, *m_peer, &boxes));

    path.send({{{0, exclusive(*largest)},
                {0, QByteArray::fromHex("903c64")},
                {0, exclusive(*largest + 1)},
                {0, QByteArray::fromHex("803c00")}}});
    QVERIFY(path.waitForOutput(3));
    QTRY_COMPARE(boxes.size(), 1);
    QTest::qWait(50);  // anything more would come now
    QCOMPARE(path.output(),
             (std::vector<QByteArray>{exclusive(*largest), QByteArray::fromHex("903c64"),
                                      QByteArray::fromHex("803c00")}));
    QVERIFY2(boxes[0].contains(QStringLiteral("(1 system exclusive larger than the output takes)")),
             qPrintable(boxes[0]));
    QCOMPARE(window.MIDIInput1->malformedCount(InputEventKind::ExclusiveTooLarge),
             std::uint64_t{1});
    window.shutdown();
}

void JackThruTest::the_wire_gets_what_the_window_path_sends_on_random_streams_data() {
    addSeedRows();
}

void JackThruTest::the_wire_gets_what_the_window_path_sends_on_random_streams() {
    QFETCH(quint32, seed);
    const Stream stream = withExclusives(randomStream(seed), seed);
    const WindowPathRun expected = runWindowPath(stream);
    if (QTest::currentTestFailed()) {
        return;
    }
    // JACK itself drops or repeats a cycle's events when a client misses its deadline (an xrun,
    // which a loaded test machine does get): a run that saw one and differs is made again. The
    // runs made again are counted over all rows, so that a machine too busy for the check fails
    // it in a few runs, saying so, instead of running out the test's time.
    std::vector<QByteArray> got;
    std::vector<QString> shown;
    while (true) {
        m_peer->clearReceived();
        const auto before = m_peer->stats();
        JackPath jack(*m_sender, *m_peer);
        got = runDevicePath(jack, stream, expected, shown);
        const auto after = m_peer->stats();
        QVERIFY(before && after);
        if ((got == expected.output && shown == expected.shown) || after->xruns == before->xruns) {
            break;
        }
        if (m_runsAgainLeft == 0) {
            QFAIL(qPrintable(
                QStringLiteral("%1 xrun(s) in this run too, after %2 run(s) made again for "
                               "xruns: the machine is too busy for this check. %3")
                    .arg(after->xruns - before->xruns)
                    .arg(RunsAgain)
                    .arg(difference(QStringLiteral("JACK"), got, expected.output))));
        }
        --m_runsAgainLeft;
        qWarning("an xrun during the run (%llu): once more, %d more time(s) at most in this test",
                 static_cast<unsigned long long>(after->xruns - before->xruns), m_runsAgainLeft);
    }
    compareWithWindowPath(QStringLiteral("JACK"), got, shown, expected);
}

// A keyboard program killed while keys are down never sends their releases: the output gets
// them from the program, each once, for exactly the notes still down, and nothing else.
void JackThruTest::a_sender_killed_with_notes_down_leaves_none_sounding() {
    ExactJackPeer doomed(QStringLiteral("thru-doomed"));
    QVERIFY2(doomed.start(), qPrintable(doomed.lastError()));
    m_peer->clearReceived();
    JackPath path(doomed, *m_peer);
    frmMain window(path.devices());
    QStringList boxes;
    QVERIFY(loadWithPath(window, path, *m_peer, &boxes));

    // Down at the end: 60 on channel 1 (struck twice), 64 on channel 1, 67 on channel 3. Up:
    // 62 (note off) and 65 (note on with velocity 0).
    const std::vector<Cycle> cycles{{{0, QByteArray::fromHex("903c64")},
                                     {1, QByteArray::fromHex("903e64")},
                                     {2, QByteArray::fromHex("904064")}},
                                    {{0, QByteArray::fromHex("803e40")},
                                     {4, QByteArray::fromHex("924364")},
                                     {5, QByteArray::fromHex("903c50")}},
                                    {{0, QByteArray::fromHex("904164")}},
                                    {{0, QByteArray::fromHex("904100")}}};
    QCOMPARE(doomed.sendCycles(cycles).size(), cycles.size());
    QVERIFY(m_peer->waitForReceived(8));
    QTRY_VERIFY(window.keyboard()->isKeyDown(64 - 36));
    m_peer->clearReceived();

    doomed.kill();
    const std::vector<QByteArray> releases{QByteArray::fromHex("903c00"),
                                           QByteArray::fromHex("904000"),
                                           QByteArray::fromHex("924300")};
    // The departure reaches the window through its event loop.
    QVERIFY(QTest::qWaitFor([&] { return m_peer->received().size() >= releases.size(); }, 5000));
    QTest::qWait(200);  // a second release of any would come now
    std::vector<QByteArray> got;
    for (const auto& arrival : m_peer->received()) {
        got.push_back(arrival.bytes);
    }
    QCOMPARE(got, releases);
    QVERIFY(!window.keyboard()->isKeyDown(60 - 36));
    QVERIFY(!window.keyboard()->isKeyDown(64 - 36));
    QCOMPARE(boxes.size(), 1);  // the departure, said once
    QVERIFY2(boxes[0].contains(QStringLiteral("thru-doomed")), qPrintable(boxes[0]));

    // Closing afterwards has nothing left to release.
    m_peer->clearReceived();
    window.shutdown();
    QTest::qWait(100);
    QCOMPARE(m_peer->received().size(), std::size_t{0});
}

QTEST_MAIN(JackThruTest)
#include "tst_jack_thru.moc"
