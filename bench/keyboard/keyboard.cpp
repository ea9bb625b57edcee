// How long a pointer move on the keyboard takes to put its note on the wire: from the move
// event reaching the pressed key until the bytes reach the device backend (loopback), against
// a floor: a bare widget that sends the same bytes through the same port from the same events.
//   keyboard [--moves N]
#include "main/Keyboard.h"
#include "BenchReport.h"
#include "Percentiles.h"
#include "devices/MidiDeviceRegistry.h"
#include "frmMain.h"
#include "loopback/LoopbackBackend.h"
#include "main/KeyPanel.h"
#include "port/MidiOutput.h"
#include "setup/MIDISetupForm.h"

#include <QApplication>
#include <QFrame>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// When the last message reached the device.
Clock::time_point g_arrived;

/// The floor: turns each move straight into a note through the port, nothing else.
class BareWidget : public QWidget {
public:
    BareWidget(MidiOutput& output, std::vector<int> noteAtX)
        : m_output(output), m_noteAtX(std::move(noteAtX)) {}

protected:
    void mouseMoveEvent(QMouseEvent* event) override {
        const int x = std::clamp(int(event->position().x()), 0, int(m_noteAtX.size()) - 1);
        m_output.setStatus(144);
        m_output.setData1(static_cast<std::int16_t>(m_noteAtX[static_cast<std::size_t>(x)]));
        m_output.setData2(100);
        m_output.setTime(0);
        m_output.setCommand(MidiOutput::CommandSend);
    }

private:
    MidiOutput& m_output;
    std::vector<int> m_noteAtX;
};

// Delivers one move with the button held to the widget that has the implicit grab and returns
// the time until a message arrived, in microseconds, or -1 when none came.
double timedMove(QWidget* grabber, QPoint global) {
    const QPointF local = grabber->mapFromGlobal(QPointF(global));
    QMouseEvent move(QEvent::MouseMove, local, QPointF(global), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    g_arrived = {};
    const Clock::time_point start = Clock::now();
    QApplication::sendEvent(grabber, &move);
    if (g_arrived == Clock::time_point{}) {
        return -1;
    }
    return std::chrono::duration<double, std::micro>(g_arrived - start).count();
}

void press(QWidget* widget, QPoint local, QEvent::Type type) {
    QMouseEvent event(type, QPointF(local), QPointF(widget->mapToGlobal(local)), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}
}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    int moves = 200000;
    const QStringList args = QApplication::arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--moves"));
        at >= 0 && at + 1 < args.size()) {
        moves = std::max(1000, args[at + 1].toInt());
    }

    auto loopback = std::make_shared<LoopbackBackend>();
    std::shared_ptr<LoopbackOutput> device = loopback->addOutput(QStringLiteral("A"));
    std::shared_ptr<LoopbackOutput> floorDevice = loopback->addOutput(QStringLiteral("B"));
    device->setObserver([](const LoopbackMessage&) { g_arrived = Clock::now(); });
    floorDevice->setObserver([](const LoopbackMessage&) { g_arrived = Clock::now(); });
    auto registry = std::make_shared<MidiDeviceRegistry>();
    registry->addBackend(loopback);

    frmMain window(registry);
    window.setEndProgram([] {});
    window.setShowMessage([](const QString&) {});
    QTimer::singleShot(0, &window, [&window] { window.setupForm()->CmdOk->click(); });
    window.Form_Load();
    window.show();
    Keyboard& keyboard = *window.keyboard();

    MidiOutput floorOutput(registry);
    floorOutput.setDeviceIndex(1);
    floorOutput.setCommand(MidiOutput::CommandOpen);

    // The sweep: up and down the keys, a new key at every move, at a point of each key that
    // no other key covers.
    std::vector<QPoint> sweep;
    for (int i = 0; i < Keyboard::KeyCount; ++i) {
        const KeyPanel* key = keyboard.PanelWhite[static_cast<std::size_t>(i)];
        const bool white = key->height() > 25;
        const QPoint local =
            white ? QPoint(key->width() / 2, key->height() - 3) : key->rect().center();
        sweep.push_back(key->mapToGlobal(local));
    }
    for (int i = Keyboard::KeyCount - 2; i > 0; --i) {
        sweep.push_back(sweep[static_cast<std::size_t>(i)]);
    }

    // The floor widget lies where the keys lie and knows the note under each of its columns.
    BareWidget bare(floorOutput, [&] {
        std::vector<int> notes(static_cast<std::size_t>(window.Panel3D3->width()));
        for (std::size_t x = 0; x < notes.size(); ++x) {
            notes[x] =
                36 + std::max(0, keyboard.keyAt(QPoint(int(x), window.Panel3D3->height() - 5)));
        }
        return notes;
    }());
    bare.setGeometry(QRect(window.Panel3D3->mapToGlobal(QPoint(0, 0)), window.Panel3D3->size()));
    bare.show();

    KeyPanel* firstKey = keyboard.PanelWhite[0];
    const QPoint firstLocal = firstKey->mapFromGlobal(sweep.front());
    std::vector<double> program;
    std::vector<double> floor;
    program.reserve(static_cast<std::size_t>(moves));
    floor.reserve(static_cast<std::size_t>(moves));
    int lost = 0;
    constexpr int Block = 1000;  // moves per drag; blocks alternate so both share the noise
    for (int done = 0; done < moves; done += Block) {
        press(firstKey, firstLocal, QEvent::MouseButtonPress);
        for (int k = 1; k <= Block; ++k) {
            const double us =
                timedMove(firstKey, sweep[static_cast<std::size_t>(k) % sweep.size()]);
            us < 0 ? ++lost : (program.push_back(us), 0);
        }
        press(firstKey, firstLocal, QEvent::MouseButtonRelease);  // the drop, not timed

        for (int k = 1; k <= Block; ++k) {
            const double us = timedMove(&bare, sweep[static_cast<std::size_t>(k) % sweep.size()]);
            us < 0 ? ++lost : (floor.push_back(us), 0);
        }
        device->clear();
        floorDevice->clear();
    }

    const double p50 = percentile(program, 0.50);
    const double p99 = percentile(program, 0.99);
    const double f50 = percentile(floor, 0.50);
    const double f99 = percentile(floor, 0.99);
    const double ratio = p99 / f99;
    BenchReport("keyboard")
        .count("moves", program.size())
        .number("p50_us", p50, 2)
        .number("p99_us", p99, 2)
        .number("floor_p50_us", f50, 2)
        .number("floor_p99_us", f99, 2)
        .number("p99_ratio", ratio, 2)
        .count("lost", lost)
        .print();
    window.shutdown();
    return lost == 0 ? 0 : 1;
}
