// The built-in synthesizer with a JACK server as its audio output: its ports appear and a client
// connected to them hears the note the output port sent.
#include "MidiOutput.h"
#include "TestSynthesizer.h"
#include "backends/jack/JackBackend.h"
#include "synth/FluidSynthBackend.h"

#include <jack/jack.h>

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <vector>

namespace {

/// A JACK client that records what reaches its two inputs.
class Recorder {
public:
    Recorder() {
        jack_status_t status{};
        m_client = jack_client_open("velmoro-recorder", JackNoStartServer, &status);
        if (!m_client) {
            return;
        }
        m_inputs[0] =
            jack_port_register(m_client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        m_inputs[1] =
            jack_port_register(m_client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        m_samples.resize(static_cast<std::size_t>(jack_get_sample_rate(m_client)) * 10);
        jack_set_process_callback(m_client, &Recorder::process, this);
        jack_activate(m_client);
    }
    ~Recorder() {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
        }
    }
    jack_client_t* client() const { return m_client; }
    std::vector<QString> ports(const char* pattern, const char* type, unsigned long flags) const {
        std::vector<QString> names;
        if (const char** found = jack_get_ports(m_client, pattern, type, flags)) {
            for (const char** name = found; *name; ++name) {
                names.push_back(QString::fromUtf8(*name));
            }
            jack_free(found);
        }
        return names;
    }
    bool connectFrom(const QString& source, int input) {
        return jack_connect(m_client, source.toUtf8().constData(),
                            jack_port_name(m_inputs[input])) == 0;
    }
    void startRecording() { m_recording = true; }
    std::size_t recordedFrames() const { return m_written.load(); }
    /// The largest magnitude recorded on either input.
    float peak() const {
        float peak = 0;
        const std::size_t frames = m_written.load();
        for (std::size_t i = 0; i < frames; ++i) {
            peak = std::max(peak, std::abs(m_samples[i]));
        }
        return peak;
    }

private:
    static int process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<Recorder*>(data);
        if (!self->m_recording) {
            return 0;
        }
        const auto* left =
            static_cast<const float*>(jack_port_get_buffer(self->m_inputs[0], frames));
        const auto* right =
            static_cast<const float*>(jack_port_get_buffer(self->m_inputs[1], frames));
        std::size_t at = self->m_written.load();
        for (jack_nframes_t i = 0; i < frames && at < self->m_samples.size(); ++i, ++at) {
            self->m_samples[at] = std::abs(left[i]) > std::abs(right[i]) ? left[i] : right[i];
        }
        self->m_written.store(at);
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_inputs[2]{};
    std::vector<float> m_samples;
    std::atomic<std::size_t> m_written{0};
    std::atomic<bool> m_recording{false};
};

}  // namespace

class JackSynthTest : public QObject {
    Q_OBJECT

private slots:
    void synthesizer_plays_into_jack() {
        Recorder recorder;
        QVERIFY2(recorder.client(), "no JACK server: the jack fixture starts one");

        FluidSynthBackend::Options options = testSynthesizerOptions();
        options.audioDrivers = {"jack"};
        auto backend = std::make_shared<FluidSynthBackend>(options);
        auto devices = std::make_shared<MidiDeviceRegistry>();
        devices->setDefaultOutput(backend);
        MidiOutput port(devices);
        QSignalSpy errors(&port, &MidiOutput::ErrorRaised);
        port.setDeviceIndex(MidiOutput::DefaultDevice);
        QCOMPARE(port.DeviceName(), QStringLiteral("Built-in synthesizer"));
        port.setCommand(MidiOutput::CommandOpen);
        QVERIFY2(errors.isEmpty(),
                 errors.isEmpty() ? "" : qPrintable(errors.at(0).at(1).toString()));
        QCOMPARE(backend->synthesizer()->audioDriver(), QStringLiteral("jack"));

        const auto audio =
            recorder.ports("^Velmoro synthesizer:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        QCOMPARE(audio.size(), std::size_t(2));
        QVERIFY(recorder.ports("^Velmoro synthesizer:", JACK_DEFAULT_MIDI_TYPE, 0).empty());
        // Connected to the playback ports by itself, so a user hears it without wiring anything.
        jack_port_t* first = jack_port_by_name(recorder.client(), audio[0].toUtf8().constData());
        QVERIFY(jack_port_connected_to(first, "system:playback_1"));
        // Audio ports are no MIDI devices: the synthesizer never shows among them.
        for (const MidiDevice& device :
             JackBackend::create(QStringLiteral("VelmoroLister"))->outputDevices()) {
            QVERIFY2(!device.portName.contains("synthesizer"), device.portName.constData());
        }

        QVERIFY(recorder.connectFrom(audio[0], 0));
        QVERIFY(recorder.connectFrom(audio[1], 1));
        QVERIFY(backend->synthesizer()->waitUntilReady(20000));
        recorder.startRecording();
        QTRY_VERIFY(recorder.recordedFrames() > 4800);
        QCOMPARE(recorder.peak(), 0.0f);  // silence before the note

        port.setStatus(0x90);
        port.setData1(60);
        port.setData2(100);
        port.setCommand(MidiOutput::CommandSend);
        const std::size_t before = recorder.recordedFrames();
        QTRY_VERIFY(recorder.recordedFrames() > before + 24000);
        QVERIFY2(recorder.peak() > 0.01f, qPrintable(QString::number(recorder.peak())));
        QVERIFY(errors.isEmpty());
        port.setCommand(MidiOutput::CommandClose);
        QVERIFY(recorder.ports("^Velmoro synthesizer:", JACK_DEFAULT_AUDIO_TYPE, 0).empty());
    }
};

QTEST_GUILESS_MAIN(JackSynthTest)
#include "tst_jack_synth.moc"
