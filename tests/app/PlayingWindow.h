#pragma once

// The main window after a start-up on loopback devices with "Ok" pressed, shown offscreen, and
// the messages its output device received.

#include "devices/MidiDeviceRegistry.h"
#include "frmMain.h"
#include "loopback/LoopbackBackend.h"
#include "main/ChannelControls.h"
#include "main/KeyPanel.h"
#include "main/Keyboard.h"
#include "main/PatchComboBox.h"
#include "main/ScrollBar.h"
#include "main/TestPanel.h"
#include "setup/MIDISetupForm.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

/// A message as the tests write it: status, data 1, data 2, time.
struct Sent {
    int status, data1, data2, time;
    friend bool operator==(const Sent&, const Sent&) = default;
};

inline char* toString(const Sent& m) {
    return QTest::toString(
        QStringLiteral("(%1, %2, %3, %4)").arg(m.status).arg(m.data1).arg(m.data2).arg(m.time));
}

inline char* toString(const std::vector<Sent>& list) {
    QStringList parts;
    for (const Sent& m : list) {
        parts << QStringLiteral("(%1, %2, %3, %4)")
                     .arg(m.status)
                     .arg(m.data1)
                     .arg(m.data2)
                     .arg(m.time);
    }
    return QTest::toString(QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']'));
}

struct PlayingWindow {
    std::shared_ptr<LoopbackBackend> loopback = std::make_shared<LoopbackBackend>();
    std::shared_ptr<LoopbackOutput> output = loopback->addOutput(QStringLiteral("A"));
    std::shared_ptr<LoopbackInput> input = loopback->addInput(QStringLiteral("C"));
    std::unique_ptr<frmMain> window;

    /// Loads the window, pressing "Ok" in the setup dialog; showWindow() then shows it.
    PlayingWindow() {
        auto registry = std::make_shared<MidiDeviceRegistry>();
        registry->addBackend(loopback);
        window = std::make_unique<frmMain>(registry);
        window->setEndProgram([] {});
        window->setShowMessage([](const QString&) {});
        QTimer::singleShot(0, window.get(), [this] { window->setupForm()->CmdOk->click(); });
        window->Form_Load();
    }

    /// Shows the window; false when it was not exposed in time (QVERIFY it: the test then stops).
    [[nodiscard]] bool showWindow() {
        window->show();
        return QTest::qWaitForWindowExposed(window.get());
    }

    ChannelState& state() { return window->channelState(); }
    ChannelControls& controls() { return *window->channelControls(); }
    Keyboard& keyboard() { return *window->keyboard(); }
    TestPanel& testPanel() { return *window->testPanel(); }
    KeyPanel* key(int index) { return keyboard().PanelWhite[static_cast<std::size_t>(index)]; }
    /// A point on key index that no other key covers: white keys are covered by the black keys
    /// in their upper part, so the point lies near their lower edge.
    QPoint onKey(int index) {
        const QRect r = key(index)->rect();
        const bool white = key(index)->height() > 25;
        return white ? QPoint(r.center().x(), r.bottom() - 3) : r.center();
    }
    void pressKey(int index) { QTest::mousePress(key(index), Qt::LeftButton, {}, onKey(index)); }
    void moveToKey(int index) { QTest::mouseMove(key(index), onKey(index)); }
    void releaseOnKey(int index) {
        QTest::mouseRelease(key(index), Qt::LeftButton, {}, onKey(index));
    }

    /// Everything the output device received so far, with the time it was sent with. A data
    /// byte the message does not carry on the wire (program change) reads as 0, the field value.
    std::vector<Sent> sent() const {
        std::vector<Sent> result;
        for (const LoopbackMessage& m : output->messages()) {
            result.push_back(
                {m.bytes[0], m.size > 1 ? m.bytes[1] : 0, m.size > 2 ? m.bytes[2] : 0, m.time});
        }
        return result;
    }
    /// What arrived since the last call (or since start-up for the first).
    std::vector<Sent> takeSent() {
        std::vector<Sent> result = sent();
        output->clear();
        return result;
    }
};
