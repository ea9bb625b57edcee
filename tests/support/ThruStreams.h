#pragma once

// Random streams run through the whole program's MIDI thru on a path (loopback devices, or a
// server's ports with a sender and a recorder), so that the bytes and the order a device thread
// passes on, and what the window shows, can be held against the window's own path. The JACK and
// ALSA thru tests share it.

#include "ExactJackPeer.h"
#include "devices/MidiDeviceRegistry.h"
#include "frmMain.h"
#include "loopback/LoopbackBackend.h"
#include "main/ChannelControls.h"
#include "main/Keyboard.h"
#include "main/PatchComboBox.h"
#include "main/ScrollBar.h"
#include "message/MidiStatus.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "setup/MIDISetupForm.h"

#include <QComboBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace ThruStreams {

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
inline QByteArray randomMessage(QRandomGenerator& random) {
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
    const std::size_t length = MidiStatus::shortMessageLength(status);
    for (std::size_t i = 1; i < length; ++i) {
        // Program changes mostly name 0 to 2, so the entry already shown comes up too.
        const int value = (status & 0xF0) == 0xC0 ? random.bounded(3) : random.bounded(128);
        bytes.append(static_cast<char>(value));
    }
    return bytes;
}

// What passes whichever channel is selected: notes and releases mostly, aftertouch, pressure,
// pitch bend and system messages; no controllers or program changes.
inline QByteArray randomPassingMessage(QRandomGenerator& random) {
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

inline std::vector<Step> randomSteps(QRandomGenerator& random, int count, bool channelChanges) {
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

inline Stream randomStream(quint32 seed) {
    QRandomGenerator random(seed);
    Stream stream;
    stream.duringSetup = randomSteps(random, 25, false);
    stream.afterSetup = randomSteps(random, 150, true);
    return stream;
}

// Some cycles of the stream get a system exclusive among their messages, at the frame of the
// one before it: it keeps its place in the order, whatever the window holds back.
inline Stream withExclusives(Stream stream, quint32 seed) {
    QRandomGenerator random(seed ^ 0xF0F7u);
    auto add = [&](std::vector<Step>& steps) {
        for (Step& step : steps) {
            if (step.cycle.empty() || random.bounded(8) != 0) {
                continue;
            }
            const int at = random.bounded(static_cast<int>(step.cycle.size()) + 1);
            QByteArray bytes(1, '\xF0');
            for (int i = random.bounded(40); i > 0; --i) {
                bytes.append(static_cast<char>(random.bounded(128)));
            }
            bytes.append('\xF7');
            const quint32 offset = step.cycle[static_cast<std::size_t>(std::max(at - 1, 0))].offset;
            step.cycle.insert(step.cycle.begin() + at, {offset, bytes});
        }
    };
    add(stream.duringSetup);
    add(stream.afterSetup);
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
    /// Waits until the output has received at least count messages.
    virtual bool waitForOutput(std::size_t count) = 0;
    /// Waits, without running the window's event loop, until a device that passes messages on
    /// itself has sent the output count messages; the window's own path has nothing to wait for.
    virtual bool waitPassedOnAlone(std::size_t /*count*/) { return true; }
    virtual std::vector<QByteArray> output() = 0;
};

/// Hands each event of the cycles to a loopback input, as its device would.
inline void inject(LoopbackInput& input, const std::vector<Cycle>& cycles) {
    for (const Cycle& cycle : cycles) {
        for (const Event& event : cycle) {
            input.inject({reinterpret_cast<const std::uint8_t*>(event.bytes.constData()),
                          static_cast<std::size_t>(event.bytes.size())});
        }
    }
}

class LoopbackPath : public Path {
public:
    std::shared_ptr<MidiDeviceRegistry> devices() override {
        auto registry = std::make_shared<MidiDeviceRegistry>();
        registry->addBackend(m_loopback);
        return registry;
    }
    QString inputName() const override { return QStringLiteral("C"); }
    QString outputName() const override { return QStringLiteral("A"); }
    void send(const std::vector<Cycle>& cycles) override { inject(*m_input, cycles); }
    bool waitForOutput(std::size_t count) override {
        // The window sends from its handlers: once it has handled what came, all is out.
        return QTest::qWaitFor([&] { return m_output->messages().size() >= count; }, 5000);
    }
    std::vector<QByteArray> output() override {
        std::vector<QByteArray> result;
        for (const auto& m : m_output->messages()) {
            if (!m.exclusive.empty()) {
                result.emplace_back(reinterpret_cast<const char*>(m.exclusive.data()),
                                    static_cast<qsizetype>(m.exclusive.size()));
                continue;
            }
            result.emplace_back(reinterpret_cast<const char*>(m.bytes.data()), m.size);
        }
        return result;
    }

private:
    std::shared_ptr<LoopbackBackend> m_loopback = std::make_shared<LoopbackBackend>();
    std::shared_ptr<LoopbackOutput> m_output = m_loopback->addOutput(QStringLiteral("A"));
    std::shared_ptr<LoopbackInput> m_input = m_loopback->addInput(QStringLiteral("C"));
};

inline std::vector<Cycle> cyclesOf(const std::vector<Step>& steps, std::size_t& at) {
    std::vector<Cycle> cycles;
    while (at < steps.size() && steps[at].channel < 0) {
        cycles.push_back(steps[at++].cycle);
    }
    return cycles;
}

inline void selectDevice(QComboBox* list, const QString& name) {
    const int index = list->findText(name, Qt::MatchEndsWith);
    QVERIFY2(index >= 0, qPrintable(name));
    list->setCurrentIndex(index);
}

/// What the window shows at a moment: the keys that are down and the patch list's entry.
inline QString shownBy(const frmMain& window) {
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

inline std::vector<QByteArray> runProgram(Path& path, const Stream& stream,
                                          std::vector<std::size_t>& marks,
                                          std::vector<QString>& shown,
                                          std::vector<Waited>& waited) {
    const bool recordMarks = marks.empty();
    std::size_t mark = 0;
    frmMain* shownWindow = nullptr;
    // Everything that came is handled (a slow build takes long for it): the window has sent
    // from its handlers what that makes it send, and shows what came.
    auto windowHandledAll = [&] {
        const MidiInput& input = *shownWindow->MIDIInput1;
        if (!QTest::qWaitFor(
                [&] { return input.QueuedCount() == 0 && !input.passedNotesWaiting(); }, 5000)) {
            qWarning("the window did not handle what came");
        }
    };
    auto settle = [&] {
        if (recordMarks) {
            windowHandledAll();
            marks.push_back(path.output().size());
        } else {
            if (!path.waitForOutput(marks[mark])) {
                // Compared in the end; waiting on would only take longer.
                qWarning("%zu of %zu messages at mark %zu", path.output().size(), marks[mark],
                         mark);
            }
            windowHandledAll();
            ++mark;
        }
    };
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
                for (const Cycle& cycle : step.waiting) {
                    wait.messages += cycle.size();
                }
                if (!path.waitPassedOnAlone(wait.from + wait.messages)) {
                    qWarning("the device did not pass on what waited");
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
    // What shutdown sends (the releases of the notes still sounding) is the last step group.
    window.shutdown();
    if (recordMarks) {
        marks.push_back(path.output().size());
    } else if (!path.waitForOutput(marks[mark])) {
        qWarning("%zu of %zu messages after shutdown", path.output().size(), marks[mark]);
    }
    return path.output();
}

inline QString dump(const std::vector<QByteArray>& messages, std::size_t from) {
    QStringList parts;
    for (std::size_t i = from; i < std::min(messages.size(), from + 8); ++i) {
        parts << QString::fromLatin1(messages[i].toHex(' '));
    }
    return parts.join(QStringLiteral(" | "));
}

/// Through a device thread what waited went out in its cycle, before the channel change's own
/// messages: the window path's output with each such range turned so.
inline void passedInTheirCycles(std::vector<QByteArray>& expected,
                                const std::vector<Waited>& waited) {
    for (const Waited& wait : waited) {
        QVERIFY(wait.from + wait.messages <= wait.to && wait.to <= expected.size());
        const auto begin = expected.begin() + static_cast<std::ptrdiff_t>(wait.from);
        const auto end = expected.begin() + static_cast<std::ptrdiff_t>(wait.to);
        std::rotate(begin, end - static_cast<std::ptrdiff_t>(wait.messages), end);
    }
}

/// Where what the path's output got first differs from the window path's, for a failure.
inline QString difference(const QString& path, const std::vector<QByteArray>& got,
                          const std::vector<QByteArray>& expected) {
    std::size_t first = 0;
    while (first < std::min(got.size(), expected.size()) && got[first] == expected[first]) {
        ++first;
    }
    return QStringLiteral(
               "%1 messages, window path %2; first difference at %3:\n"
               "  %4: %5\n  window: %6")
        .arg(got.size())
        .arg(expected.size())
        .arg(first)
        .arg(path, dump(got, first), dump(expected, first));
}

/// Compares what the window showed after each step group on the path and on the window's own.
inline void compareShown(const QString& path, const std::vector<QString>& got,
                         const std::vector<QString>& expected) {
    QCOMPARE(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        QVERIFY2(got[i] == expected[i],
                 qPrintable(QStringLiteral("after step group %1:\n  %2: %3\n  window: %4")
                                .arg(i)
                                .arg(path, got[i], expected[i])));
    }
}

/// The seeds the thru tests run their random streams with, as a _data() table.
inline void addSeedRows() {
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u, 20261222u}) {
        QTest::addRow("seed %u", seed) << seed;
    }
}

/// What the window's own path (loopback devices) makes of a stream: what a device thread's path
/// must give, and the marks it must reach step by step.
struct WindowPathRun {
    std::vector<std::size_t> marks;
    std::vector<QByteArray> output;
    std::vector<QString> shown;
};

inline WindowPathRun runWindowPath(const Stream& stream) {
    WindowPathRun run;
    LoopbackPath loopback;
    std::vector<Waited> waited;
    run.output = runProgram(loopback, stream, run.marks, run.shown, waited);
    // A device thread passes on what waited in its cycle, before the channel change's own.
    passedInTheirCycles(run.output, waited);
    return run;
}

/// Runs the stream on a device thread's path, step by step to the window path's marks; shown
/// gets what the window shows after each step group.
inline std::vector<QByteArray> runDevicePath(Path& path, const Stream& stream,
                                             const WindowPathRun& expected,
                                             std::vector<QString>& shown) {
    std::vector<std::size_t> marks = expected.marks;
    std::vector<Waited> waited;
    shown.clear();
    return runProgram(path, stream, marks, shown, waited);
}

/// Fails the test where a device thread's path gave other bytes, or showed otherwise, than the
/// window's own.
inline void compareWithWindowPath(const QString& path, const std::vector<QByteArray>& got,
                                  const std::vector<QString>& shown,
                                  const WindowPathRun& expected) {
    QVERIFY2(got == expected.output, qPrintable(difference(path, got, expected.output)));
    // The keys and the patch list after every step, channel changes while notes wait among them.
    compareShown(path, shown, expected.shown);
}

}  // namespace ThruStreams
