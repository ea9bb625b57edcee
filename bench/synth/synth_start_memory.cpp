// Memory after start-up with the built-in synthesizer chosen, for a large General MIDI SoundFont
// (FluidR3_GM, 148 MB) against a small one (TimGM6mb, 6 MB), in the same run: the whole program,
// windows and JACK client included, where `synth --memory` measures the synthesizer alone.
//
// Each run starts a child that starts as the program does (the toolkit, the main window, the
// system's JACK backend, the synthesizer playing in its client) with the synthesizer's SoundFont
// given by path, chooses the synthesizer in the setup dialog, presses "Ok", and waits until the
// SoundFont is loaded and what start-up sent (program change 0, pan) has been played. A moment
// later this process reads the child's memory from /proc (ProcessMemory.h): Private_Dirty, what
// the child wrote and has alone, and the resident set without JACK's server segments. The fonts
// take turns, and the medians are compared.
//
//   synth_start_memory [--runs N] [--large PATH] [--small PATH]
//   synth_start_memory --child SOUNDFONT      (what a run starts)
#include "BenchReport.h"
#include "Percentiles.h"
#include "ProcessMemory.h"
#include "SynthesizerProbe.h"
#include "backends/jack/JackBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "frmMain.h"
#include "help/VelmoroIcon.h"
#include "port/MidiOutput.h"
#include "setup/MIDISetupForm.h"
#include "synth/FluidSynthBackend.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int ReadyTimeoutMs = 60000;
// What is read of the font after the messages kept until it loaded were played (the samples a
// program change asks for) has this long to come in.
constexpr int SettleMs = 500;

int child(int argc, char** argv, const QString& soundFont) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmoro"));
    QApplication::setWindowIcon(velmoroIcon());
    QElapsedTimer clock;
    clock.start();
    const QString clientName = QStringLiteral("Velmoro");
    auto devices = std::make_shared<MidiDeviceRegistry>();
    auto jack = JackBackend::createLookingForServer(clientName);
    devices->addBackend(jack);
    devices->setBeforeListing([jack] { jack->lookForServer(); });
    FluidSynthBackend::Options options;
    options.host = jack;
    options.soundFontPlaces = {soundFont};
    options.settings.jackClientName = clientName + QStringLiteral(" synthesizer");
    options.plugin = QStringLiteral(VELMORO_SYNTH_PLUGIN);
    auto synthesizer = std::make_shared<FluidSynthBackend>(std::move(options));
    devices->setDefaultOutput(synthesizer);

    frmMain window(devices);
    window.setEndProgram([] {});
    window.setShowMessage(
        [](const QString& text) { std::fprintf(stderr, "Velmoro: %s\n", qPrintable(text)); });
    QTimer::singleShot(0, &window, [&] {
        MIDISetupForm* setup = window.setupForm();
        setup->ComboMidiOut->setCurrentIndex(0);  // the system default: the synthesizer
        setup->CmdOk->click();
    });
    window.Form_Load();
    window.show();
    if (window.MIDIOutput1->DeviceIndex() != -1) {
        std::fprintf(stderr, "synth_start_memory: the synthesizer was not chosen\n");
        return 1;
    }
    auto engine = synthesizerOf(*synthesizer);
    while (!(engine && engine->isReady()) && clock.elapsed() < ReadyTimeoutMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        engine = synthesizerOf(*synthesizer);
    }
    if (!engine || !engine->isReady()) {
        std::fprintf(stderr, "synth_start_memory: %s was not loaded in %d s: %s\n",
                     qPrintable(soundFont), ReadyTimeoutMs / 1000,
                     engine ? qPrintable(engine->loadError()) : "no synthesizer");
        return 1;
    }
    const qint64 readyMs = clock.elapsed();
    QTimer::singleShot(SettleMs, &window, [readyMs] {
        std::printf("ready %lld\n", static_cast<long long>(readyMs));
        std::fflush(stdout);
    });
    return QApplication::exec();
}

struct Run {
    double privateDirtyMb = 0;
    double noJackMb = 0;
    double readyMs = 0;
};

std::optional<Run> runOnce(const QString& self, const QString& soundFont) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(self, {QStringLiteral("--child"), soundFont});
    std::optional<Run> run;
    QElapsedTimer clock;
    clock.start();
    while (process.waitForReadyRead(ReadyTimeoutMs + 10000 - static_cast<int>(clock.elapsed()))) {
        const QByteArray line = process.readLine().trimmed();
        if (line.startsWith("ready ")) {
            const ProcessMemory memory = processMemory(static_cast<pid_t>(process.processId()));
            run = Run{memory.privateDirtyMb, memory.noJackMb, line.mid(6).toDouble()};
            break;
        }
    }
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") {
        return child(argc, argv, QString::fromLocal8Bit(argv[2]));
    }
    int runs = 3;
    QString large = QStringLiteral("/usr/share/sounds/sf2/FluidR3_GM.sf2");
    QString small = QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--large") {
            large = QString::fromLocal8Bit(argv[i + 1]);
        } else if (option == "--small") {
            small = QString::fromLocal8Bit(argv[i + 1]);
        } else {
            std::fprintf(stderr,
                         "usage: synth_start_memory [--runs N] [--large PATH] [--small PATH]\n");
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    BenchReport report("synth_start_memory");
    for (const QString& font : {large, small}) {
        if (!QFileInfo(font).isReadable()) {
            std::fprintf(stderr,
                         "synth_start_memory: no SoundFont %s (scripts/install-deps.sh bench)\n",
                         qPrintable(font));
            report.goal("memory", std::nullopt);
            report.print();
            return 1;
        }
    }
    const QString self = QCoreApplication::applicationFilePath();
    struct Series {
        QString font;
        std::vector<double> privateDirty, noJack, ready;
    };
    std::vector<Series> series{{large, {}, {}, {}}, {small, {}, {}, {}}};
    for (int round = 0; round < runs; ++round) {
        for (Series& s : series) {
            const auto run = runOnce(self, s.font);
            if (!run) {
                std::fprintf(stderr, "synth_start_memory: a run with %s did not get ready\n",
                             qPrintable(s.font));
                report.goal("memory", std::nullopt);
                report.print();
                return 1;
            }
            s.privateDirty.push_back(run->privateDirtyMb);
            s.noJack.push_back(run->noJackMb);
            s.ready.push_back(run->readyMs);
        }
    }
    std::printf("%d runs each, medians\n%-40s %12s %10s %9s\n", runs, "SoundFont", "private MB",
                "nojack MB", "ready ms");
    for (const Series& s : series) {
        std::printf("%-40s %12.1f %10.1f %9.0f\n", qPrintable(s.font), median(s.privateDirty),
                    median(s.noJack), median(s.ready));
    }
    const double privateRatio = median(series[0].privateDirty) / median(series[1].privateDirty);
    const double noJackRatio = median(series[0].noJack) / median(series[1].noJack);
    report.count("runs", runs)
        .number("fluidr3_private_mb", median(series[0].privateDirty), 1)
        .number("timgm6mb_private_mb", median(series[1].privateDirty), 1)
        .number("private_ratio", privateRatio, 2)
        .number("fluidr3_nojackshm_mb", median(series[0].noJack), 1)
        .number("timgm6mb_nojackshm_mb", median(series[1].noJack), 1)
        .number("nojack_ratio", noJackRatio, 2)
        .number("fluidr3_ready_ms", median(series[0].ready), 0)
        .number("timgm6mb_ready_ms", median(series[1].ready), 0)
        .goal("memory", std::max(privateRatio, noJackRatio) <= 1.5);
    report.print();
    return 0;
}
