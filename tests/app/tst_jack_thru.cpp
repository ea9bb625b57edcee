// MIDI thru when the input and the output are ports of the program's one JACK client: the process
// callback passes messages on in the cycle they arrive, at the frame they arrive, and the wire
// gets exactly the bytes, in exactly the order, that the window's own thru handling sends.
// Needs the "jack" fixture; the peer is the exact libjack peer.

#include "ChannelControls.h"
#include "ExactJackPeer.h"
#include "Keyboard.h"
#include "MIDISetupForm.h"
#include "MidiDeviceRegistry.h"
#include "MidiInput.h"
#include "MidiOutput.h"
#include "PatchComboBox.h"
#include "ScrollBar.h"
#include "ShortMessage.h"
#include "backends/jack/JackBackend.h"
#include "backends/loopback/LoopbackBackend.h"
#include "frmMain.h"

#include <QComboBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Event = ExactJackPeer::TimedEvent;
using Cycle = std::vector<Event>;

/// One step of a stream: a cycle of events arriving, or the channel bar moving.
struct Step {
    Cycle cycle;
    int channel = -1;  // >= 0: move the channel bar here instead
    /// Cycles that arrive just before the channel bar moves, and wait for the window until
    /// after it has: notes and what passes on any channel, so that the wire is the same
    /// whether the rules of the old channel or of the new one apply to them.
    std::vector<Cycle> waiting;
};

/// A stream in two parts: while the setup dialog is up (the patch list still empty), and after.
struct Stream {
    std::vector<Step> duringSetup;
    std::vector<Step> afterSetup;
};

// Every kind of short message, on the first four channels so that the selected one comes up
// often: notes, releases, aftertouch, controllers, program changes (often the entry shown),
// pressure, pitch bend, system common and real time.
QByteArray randomMessage(QRandomGenerator& random) {
    static constexpr std::array<int, 10> system{0xF1, 0xF2, 0xF3, 0xF6, 0xF8,
                                                0xFA, 0xFB, 0xFC, 0xFE, 0xFF};
    const int choice = random.bounded(100);
    int status;
    if (choice < 10) {
        status = system[random.bounded(static_cast<int>(system.size()))];
    } else if (choice < 30) {
        status = 0xC0 + random.bounded(4);
    } else {
        status = 0x80 + 16 * random.bounded(7) + random.bounded(4);
    }
    QByteArray bytes(1, static_cast<char>(status));
    const std::size_t length = shortMessageLength(status);
    for (std::size_t i = 1; i < length; ++i) {
        // Program changes mostly name 0 to 2, so the entry already shown comes up too.
        const int value = (status & 0xF0) == 0xC0 ? random.bounded(3) : random.bounded(128);
        bytes.append(static_cast<char>(value));
    }
    return bytes;
}

// What passes whichever channel is selected: notes and releases mostly, aftertouch, pressure,
// pitch bend and system messages; no controllers or program changes.
QByteArray randomPassingMessage(QRandomGenerator& random) {
    for (;;) {
        QByteArray bytes = randomMessage(random);
        const int kind = static_cast<std::uint8_t>(bytes[0]) & 0xF0;
        if (kind != 0xB0 && kind != 0xC0) {
            return bytes;
        }
        if (random.bounded(2) == 0) {
            bytes =
                QByteArray(1, static_cast<char>(0x80 + 16 * random.bounded(2) + (bytes[0] & 0x0F)));
            bytes.append(static_cast<char>(random.bounded(128)));
            bytes.append(static_cast<char>(random.bounded(128)));
            return bytes;
        }
    }
}

std::vector<Step> randomSteps(QRandomGenerator& random, int count, bool channelChanges) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) {
        if (channelChanges && random.bounded(12) == 0) {
            Step change{{}, random.bounded(4), {}};
            if (random.bounded(2) == 0) {
                // Notes in the keyboard's range at octave 3 mostly, on the old channel and on
                // the new one, still waiting when the channel changes.
                for (int c = 1 + random.bounded(3); c > 0; --c) {
                    Cycle cycle;
                    for (int e = 1 + random.bounded(6); e > 0; --e) {
                        QByteArray bytes = randomPassingMessage(random);
                        if ((static_cast<std::uint8_t>(bytes[0]) & 0xE0) == 0x80) {
                            bytes[1] = static_cast<char>(30 + random.bounded(75));
                        }
                        cycle.push_back({static_cast<quint32>(random.bounded(200)), bytes});
                    }
                    std::sort(cycle.begin(), cycle.end(),
                              [](const Event& a, const Event& b) { return a.offset < b.offset; });
                    change.waiting.push_back(cycle);
                }
            }
            steps.push_back(change);
            continue;
        }
        Cycle cycle;
        const int events = 1 + random.bounded(4);
        quint32 offset = 0;
        for (int e = 0; e < events; ++e) {
            offset += static_cast<quint32>(random.bounded(60));
            cycle.push_back({offset, randomMessage(random)});
        }
        steps.push_back({cycle, -1, {}});
    }
    return steps;
}

Stream randomStream(quint32 seed) {
    QRandomGenerator random(seed);
    Stream stream;
    stream.duringSetup = randomSteps(random, 25, false);
    stream.afterSetup = randomSteps(random, 150, true);
    return stream;
}

/// How a stream reaches the program, and what the program's output got.
class Path {
public:
    virtual ~Path() = default;
    virtual std::shared_ptr<MidiDeviceRegistry> devices() = 0;
    /// The names of the devices the setup dialog should open.
    virtual QString inputName() const = 0;
    virtual QString outputName() const = 0;
    virtual void send(const std::vector<Cycle>& cycles) = 0;
    /// Waits until the output has received at least count messages, and a moment more.
    virtual bool waitForOutput(std::size_t count) = 0;
    virtual std::vector<QByteArray> output() = 0;
};

class LoopbackPath : public Path {
public:
    std::shared_ptr<MidiDeviceRegistry> devices() override {
        auto registry = std::make_shared<MidiDeviceRegistry>();
        registry->addBackend(m_loopback);
        return registry;
    }
    QString inputName() const override { return QStringLiteral("C"); }
    QString outputName() const override { return QStringLiteral("A"); }
    void send(const std::vector<Cycle>& cycles) override {
        for (const Cycle& cycle : cycles) {
            for (const Event& event : cycle) {
                m_input->inject({reinterpret_cast<const std::uint8_t*>(event.bytes.constData()),
                                 static_cast<std::size_t>(event.bytes.size())});
            }
        }
    }
    bool waitForOutput(std::size_t count) override {
        QTest::qWait(20);
        return m_output->messages().size() >= count;
    }
    std::vector<QByteArray> output() override {
        std::vector<QByteArray> result;
        for (const auto& m : m_output->messages()) {
            result.emplace_back(reinterpret_cast<const char*>(m.bytes.data()), m.size);
        }
        return result;
    }

private:
    std::shared_ptr<LoopbackBackend> m_loopback = std::make_shared<LoopbackBackend>();
    std::shared_ptr<LoopbackOutput> m_output = m_loopback->addOutput(QStringLiteral("A"));
    std::shared_ptr<LoopbackInput> m_input = m_loopback->addInput(QStringLiteral("C"));
};

// A sender and a recorder of their own: one peer for both would close a loop through the
// program, which JACK breaks by delaying it a cycle.
class JackPath : public Path {
public:
    JackPath(ExactJackPeer& sender, ExactJackPeer& recorder) : m_sender(sender), m_peer(recorder) {}
    std::shared_ptr<MidiDeviceRegistry> devices() override {
        auto registry = std::make_shared<MidiDeviceRegistry>();
        // Only JACK: the setup dialog's loading first opens the first peer's output and input,
        // a loop through it, which must not leave the later connections a cycle late.
        registry->addBackend(JackBackend::create(QStringLiteral("VelmoroThruTest")));
        return registry;
    }
    QString inputName() const override { return m_sender.outputPort(); }
    QString outputName() const override { return m_peer.inputPort(); }
    void send(const std::vector<Cycle>& cycles) override {
        QVERIFY2(m_sender.sendCycles(cycles).size() == cycles.size(),
                 qPrintable(m_sender.lastError()));
    }
    bool waitForOutput(std::size_t count) override {
        // The window thread must run for what it sends itself (the patch list's program changes).
        const bool enough =
            QTest::qWaitFor([&] { return m_peer.received().size() >= count; }, 5000);
        QTest::qWait(30);  // a few cycles: anything more would come now
        return enough;
    }
    std::vector<QByteArray> output() override {
        std::vector<QByteArray> result;
        for (const auto& arrival : m_peer.received()) {
            result.push_back(arrival.bytes);
        }
        return result;
    }

private:
    ExactJackPeer& m_sender;
    ExactJackPeer& m_peer;
};

std::vector<Cycle> cyclesOf(const std::vector<Step>& steps, std::size_t& at) {
    std::vector<Cycle> cycles;
    while (at < steps.size() && steps[at].channel < 0) {
        cycles.push_back(steps[at++].cycle);
    }
    return cycles;
}

void selectDevice(QComboBox* list, const QString& name) {
    const int index = list->findText(name, Qt::MatchEndsWith);
    QVERIFY2(index >= 0, qPrintable(name));
    list->setCurrentIndex(index);
}

/// Loads the window with the path's devices chosen in the setup dialog and waits out what
/// start-up sends (its program change and pan), so that the recorder holds nothing from it.
bool loadWithPath(frmMain& window, const Path& path, ExactJackPeer& recorder) {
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

/// What the window shows at a moment: the keys that are down and the patch list's entry.
QString shownBy(const frmMain& window) {
    QString keys;
    for (int i = 0; i < Keyboard::KeyCount; ++i) {
        keys += window.keyboard()->isKeyDown(i) ? QLatin1Char('x') : QLatin1Char('.');
    }
    return keys +
           QStringLiteral(" patch %1").arg(window.channelControls()->ComboPatch->currentIndex());
}

/// Runs the stream through the whole program on the path; marks[i] is the output count the path
/// must reach before step group i goes on (from an earlier run), and is filled in when empty.
/// shown gets what the window shows after each step group.
///
/// Messages that wait while the channel changes go out in their cycle through JACK, and after
/// what the channel change sends (its patch) on the window's path; waited gets, for each such
/// change, the output's range from before them to after it and how many of them there were.
struct Waited {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t messages = 0;
};

std::vector<QByteArray> runProgram(Path& path, const Stream& stream,
                                   std::vector<std::size_t>& marks, std::vector<QString>& shown,
                                   std::vector<Waited>& waited) {
    const bool recordMarks = marks.empty();
    std::size_t mark = 0;
    auto settle = [&] {
        if (recordMarks) {
            QTest::qWait(20);
            marks.push_back(path.output().size());
        } else {
            if (!path.waitForOutput(marks[mark])) {
                // Compared in the end; waiting on would only take longer.
                qWarning("%zu of %zu messages at mark %zu", path.output().size(), marks[mark],
                         mark);
            }
            ++mark;
        }
    };
    frmMain* shownWindow = nullptr;
    auto settleAndLook = [&] {
        settle();
        shown.push_back(shownBy(*shownWindow));
    };
    frmMain window(path.devices());
    shownWindow = &window;
    window.setEndProgram([] {});
    window.setShowMessage([](const QString& text) { qWarning("box: %s", qPrintable(text)); });
    QTimer::singleShot(0, &window, [&] {
        MIDISetupForm* setup = window.setupForm();
        selectDevice(setup->ComboMidiIn, path.inputName());
        selectDevice(setup->ComboMidiOut, path.outputName());
        setup->OpenMidiIn();
        setup->OpenMidiOut();
        // The patch list is still empty: program changes pass on as they came.
        std::size_t at = 0;
        path.send(cyclesOf(stream.duringSetup, at));
        settle();
        setup->CmdOk->click();
    });
    window.Form_Load();
    window.show();
    settleAndLook();  // start-up's program change and pan
    for (std::size_t at = 0; at < stream.afterSetup.size();) {
        const Step& step = stream.afterSetup[at];
        if (step.channel >= 0) {
            Waited wait{path.output().size(), 0, 0};
            if (!step.waiting.empty()) {
                // Passed on in their cycles, but the window takes them only after the change:
                // neither sending nor this wait runs its event loop.
                path.send(step.waiting);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (const Cycle& cycle : step.waiting) {
                    wait.messages += cycle.size();
                }
            }
            window.channelControls()->ScrollMIDIChannel->setValue(step.channel);
            ++at;
            settleAndLook();
            if (wait.messages > 0) {
                wait.to = path.output().size();
                waited.push_back(wait);
            }
            continue;
        }
        path.send(cyclesOf(stream.afterSetup, at));
        settleAndLook();
    }
    window.shutdown();
    return path.output();
}

QString dump(const std::vector<QByteArray>& messages, std::size_t from) {
    QStringList parts;
    for (std::size_t i = from; i < std::min(messages.size(), from + 8); ++i) {
        parts << QString::fromLatin1(messages[i].toHex(' '));
    }
    return parts.join(QStringLiteral(" | "));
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
    void the_wire_gets_what_the_window_path_sends_on_random_streams_data();
    void the_wire_gets_what_the_window_path_sends_on_random_streams();

private:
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

void JackThruTest::what_passes_leaves_in_the_cycle_and_at_the_frame_it_arrived() {
    m_peer->clearReceived();
    JackPath path(*m_sender, *m_peer);
    frmMain window(path.devices());
    window.setEndProgram([] {});
    window.setShowMessage([](const QString& text) { qWarning("box: %s", qPrintable(text)); });
    QVERIFY(loadWithPath(window, path, *m_peer));

    // Notes on channel 2 (not the selected one) at offsets all over the period.
    QRandomGenerator random(7);
    std::vector<Cycle> cycles;
    std::vector<quint32> offsets;
    for (int i = 0; i < 200; ++i) {
        const quint32 offset = static_cast<quint32>(random.bounded(256));
        offsets.push_back(offset);
        cycles.push_back({{offset, QByteArray::fromHex("91") + char(i % 128) + char(1 + i % 127)}});
    }
    const std::vector<quint32> frames = m_sender->sendCycles(cycles);
    QCOMPARE(frames.size(), cycles.size());
    QVERIFY(m_peer->waitForReceived(cycles.size()));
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
}

// The cycle passes a program change for channel 3 on while channel 1 is selected; the user
// selects channel 3 before the window has shown it. The window then only shows it: the patch
// list, which would send it for the selected channel, does not send it a second time.
void JackThruTest::a_message_passed_on_in_the_cycle_is_not_sent_again_after_a_channel_change() {
    m_peer->clearReceived();
    JackPath path(*m_sender, *m_peer);
    auto devices = path.devices();
    frmMain window(devices);
    window.setEndProgram([] {});
    window.setShowMessage([](const QString& text) { qWarning("box: %s", qPrintable(text)); });
    QVERIFY(loadWithPath(window, path, *m_peer));

    // Neither sending nor waiting for the peer runs the window's event loop: the window takes
    // the message from its queue only in the wait after the channel change.
    QVERIFY2(m_sender->sendCycle({{0, QByteArray::fromHex("c207")}}),
             qPrintable(m_sender->lastError()));
    QVERIFY(m_peer->waitForReceived(1));
    window.channelControls()->ScrollMIDIChannel->setValue(2);
    QTest::qWait(100);  // the window has handled the message; a second copy would come now
    QVERIFY(!m_peer->waitForReceived(2, 200));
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
// and more, a message cut short, a whole SysEx, an empty event (which JACK accepts). Each is
// dropped whole; nothing of it carries over to the next event.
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
    const std::vector<QByteArray> expected{
        QByteArray::fromHex("914040"), QByteArray::fromHex("924141"), QByteArray::fromHex("935050"),
        QByteArray::fromHex("b20740"), QByteArray::fromHex("915a00")};

    m_peer->clearReceived();
    JackPath path(*m_sender, *m_peer);
    frmMain window(path.devices());
    window.setEndProgram([] {});
    QStringList boxes;
    window.setShowMessage([&](const QString& text) { boxes << text; });
    QVERIFY(loadWithPath(window, path, *m_peer));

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

void JackThruTest::the_wire_gets_what_the_window_path_sends_on_random_streams_data() {
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u, 20261222u}) {
        QTest::addRow("seed %u", seed) << seed;
    }
}

void JackThruTest::the_wire_gets_what_the_window_path_sends_on_random_streams() {
    QFETCH(quint32, seed);
    const Stream stream = randomStream(seed);
    std::vector<std::size_t> marks;
    LoopbackPath loopback;
    std::vector<QString> expectedShown;
    std::vector<Waited> waited;
    std::vector<QByteArray> expected = runProgram(loopback, stream, marks, expectedShown, waited);
    if (QTest::currentTestFailed()) {
        return;
    }
    // Through JACK what waited went out before the channel change's own messages.
    for (const Waited& wait : waited) {
        QVERIFY(wait.from + wait.messages <= wait.to && wait.to <= expected.size());
        const auto begin = expected.begin() + static_cast<std::ptrdiff_t>(wait.from);
        const auto end = expected.begin() + static_cast<std::ptrdiff_t>(wait.to);
        std::rotate(begin, end - static_cast<std::ptrdiff_t>(wait.messages), end);
    }
    // JACK itself drops or repeats a cycle's events when a client misses its deadline (an xrun,
    // which a loaded test machine does get): a run that saw one is made again.
    std::vector<QByteArray> got;
    std::vector<QString> gotShown;
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_peer->clearReceived();
        gotShown.clear();
        const auto before = m_peer->stats();
        JackPath jack(*m_sender, *m_peer);
        std::vector<Waited> jackWaited;
        got = runProgram(jack, stream, marks, gotShown, jackWaited);
        const auto after = m_peer->stats();
        QVERIFY(before && after);
        if ((got == expected && gotShown == expectedShown) || after->xruns == before->xruns) {
            break;
        }
        qWarning("an xrun during the run: once more");
    }
    std::size_t first = 0;
    while (first < std::min(got.size(), expected.size()) && got[first] == expected[first]) {
        ++first;
    }
    QVERIFY2(got == expected,
             qPrintable(QStringLiteral("%1 messages, window path %2; first difference at %3:\n"
                                       "  JACK:   %4\n  window: %5")
                            .arg(got.size())
                            .arg(expected.size())
                            .arg(first)
                            .arg(dump(got, first), dump(expected, first))));
    // The keys and the patch list after every step, channel changes while notes wait among them.
    QCOMPARE(gotShown.size(), expectedShown.size());
    for (std::size_t i = 0; i < gotShown.size(); ++i) {
        QVERIFY2(gotShown[i] == expectedShown[i],
                 qPrintable(QStringLiteral("after step group %1:\n  JACK:   %2\n  window: %3")
                                .arg(i)
                                .arg(gotShown[i], expectedShown[i])));
    }
}

QTEST_MAIN(JackThruTest)
#include "tst_jack_thru.moc"
