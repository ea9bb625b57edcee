// The built-in synthesizer playing through PipeWire's PulseAudio service says at once, with
// nothing sent or pressed, that the service stopped, in one report that names it truly; its sends
// after that say nothing more. Runs a PipeWire stack of its own (tests/e2e/pipewire.sh in a
// folder of its own), which it stops.
#include "PortTesting.h"
#include "SynthesizerProbe.h"
#include "TestSynthesizer.h"
#include "devices/MidiDeviceRegistry.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// How long the test watches for a second report after the first.
constexpr int QuietAfterMs = 1500;

/// A private PipeWire stack with its PulseAudio service, as a desktop without JACK runs it.
class PrivatePipeWire {
public:
    ~PrivatePipeWire() { stop(); }
    bool start() { return m_folder.isValid() && run(QStringLiteral("start")); }
    bool stop() { return !m_started || run(QStringLiteral("stop")); }
    /// Where its clients find it.
    QString runtime() const { return m_folder.filePath(QStringLiteral("pipewire/runtime")); }

private:
    bool run(const QString& action) {
        QProcess script;
        script.setProcessChannelMode(QProcess::ForwardedChannels);
        script.start(
            qEnvironmentVariable("VELMORO_SOURCE_DIR") + QStringLiteral("/tests/e2e/pipewire.sh"),
            {action, m_folder.path()});
        const bool ran = script.waitForFinished(30000) &&
                         script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
        m_started = action == QLatin1StringView("start") && ran;
        return ran;
    }

    // Short, since a socket's path has at most 107 bytes.
    QTemporaryDir m_folder{QStringLiteral("/tmp/velmoro-pw-XXXXXX")};
    bool m_started = false;
};

}  // namespace

class SynthesizerSoundLossTest : public QObject {
    Q_OBJECT

private slots:
    void the_synthesizer_says_at_once_that_its_sound_service_stopped() {
        PrivatePipeWire pipewire;
        QVERIFY2(pipewire.start(), "PipeWire did not start (scripts/install-deps.sh test)");
        qputenv("XDG_RUNTIME_DIR", pipewire.runtime().toUtf8());
        qunsetenv("PULSE_SERVER");

        FluidSynthBackend::Options options = testSynthesizerOptions();
        options.audioDrivers = {"pulseaudio"};
        auto synthesizer = std::make_shared<FluidSynthBackend>(options);
        auto devices = std::make_shared<MidiDeviceRegistry>();
        devices->setDefaultOutput(synthesizer);
        MidiOutput port(devices);
        std::vector<ReportedError> errors;
        connect(&port, &MidiOutput::ErrorRaised, [&](int code, const QString& text) {
            errors.push_back({code, text});
        });
        port.setDeviceIndex(MidiOutput::DefaultDevice);
        port.setCommand(MidiOutput::CommandOpen);
        QVERIFY2(errors.empty(), errors.empty() ? "" : qPrintable(errors.front().text));
        QCOMPARE(synthesizerOf(*synthesizer)->audioDriver(), QStringLiteral("pulseaudio"));
        QVERIFY(synthesizerOf(*synthesizer)->waitUntilReady(20000));
        port.setStatus(0x90);
        port.setData1(60);
        port.setData2(100);
        port.setCommand(MidiOutput::CommandSend);
        QTest::qWait(300);  // heard for a moment
        port.setData2(0);
        port.setCommand(MidiOutput::CommandSend);
        QVERIFY(errors.empty());

        QElapsedTimer clock;
        clock.start();
        QVERIFY(pipewire.stop());
        // Nothing is sent meanwhile: the report comes by itself (the time is printed).
        const bool said = QTest::qWaitFor([&] { return !errors.empty(); }, 5000);
        const qint64 reported = clock.elapsed();
        QTest::qWait(QuietAfterMs);
        for (int i = 0; i < 10; ++i) {
            port.setCommand(MidiOutput::CommandSend);
        }
        QTest::qWait(100);

        QStringList texts;
        for (const ReportedError& error : errors) {
            texts << QStringLiteral("%1: %2").arg(error.code).arg(error.text);
        }
        qInfo("%d report(s), the first %lld ms after stopping the service began: %s",
              int(errors.size()), reported, qPrintable(texts.join(QStringLiteral(" | "))));
        QVERIFY2(said, "nothing was said before the sends");
        QCOMPARE(int(errors.size()), 1);
        QCOMPARE(errors[0].code, int(MidiPortError::DeviceFailed));
        QCOMPARE(errors[0].text,
                 QStringLiteral("The MIDI output \"Built-in synthesizer\" stopped working: "
                                "PipeWire's sound service stopped"));
    }
};

QTEST_GUILESS_MAIN(SynthesizerSoundLossTest)
#include "tst_synthesizer_sound_loss.moc"
