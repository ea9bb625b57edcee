// The built-in synthesizer with a JACK server as its audio output: its ports appear and a client
// connected to them hears the note the output port sent. Played in the program's own client, a
// note arriving at the client's input sounds in the cycle it arrived in.
#include "ExactJackPeer.h"
#include "NumberedMessages.h"
#include "PortTesting.h"
#include "SynthesizerProbe.h"
#include "TestSynthesizer.h"
#include "backends/jack/JackBackend.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "port/MidiPortErrors.h"
#include "synth/FluidSynthBackend.h"

#include <jack/jack.h>

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace {

// -80 dBFS: the first sample a listener could hear.
constexpr float Audible = 1e-4f;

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
    /// From now on, notes the first audible frame (absolute, in the server's frame time).
    void armOnset() {
        m_onset.store(0);
        m_armed.store(true);
    }
    std::optional<jack_nframes_t> onset() const {
        return m_armed.load() ? std::nullopt : std::optional(m_onset.load());
    }
    /// Whether nothing was audible for the last frames.
    bool quietFor(jack_nframes_t frames) const {
        return static_cast<std::int32_t>(m_cycleEnd.load() - m_lastAudible.load()) >
               static_cast<std::int32_t>(frames);
    }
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
        const auto* left =
            static_cast<const float*>(jack_port_get_buffer(self->m_inputs[0], frames));
        const auto* right =
            static_cast<const float*>(jack_port_get_buffer(self->m_inputs[1], frames));
        const jack_nframes_t start = jack_last_frame_time(self->m_client);
        for (jack_nframes_t i = 0; i < frames; ++i) {
            if (std::abs(left[i]) > Audible || std::abs(right[i]) > Audible) {
                self->m_lastAudible.store(start + i);
                if (self->m_armed.load()) {
                    self->m_onset.store(start + i);
                    self->m_armed.store(false);
                }
            }
        }
        self->m_cycleEnd.store(start + frames);
        if (!self->m_recording) {
            return 0;
        }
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
    std::atomic<bool> m_armed{false};
    std::atomic<jack_nframes_t> m_onset{0};
    std::atomic<jack_nframes_t> m_lastAudible{0};
    std::atomic<jack_nframes_t> m_cycleEnd{0};
};

/// A synthesizer that plays in the JACK client through a host that records whether it took the
/// synthesizer, and a registry of that client's ports whose default output it is.
struct SynthesizerInClient {
    std::shared_ptr<RecordingSynthesizerHost> host;
    std::shared_ptr<FluidSynthBackend> synthesizer;
    std::shared_ptr<MidiDeviceRegistry> devices;
};

SynthesizerInClient synthesizerIn(const std::shared_ptr<JackBackend>& jack) {
    SynthesizerInClient made;
    made.host = std::make_shared<RecordingSynthesizerHost>(jack);
    FluidSynthBackend::Options options = testSynthesizerOptions();
    options.host = made.host;
    made.synthesizer = std::make_shared<FluidSynthBackend>(options);
    made.devices = std::make_shared<MidiDeviceRegistry>();
    made.devices->addBackend(jack);
    made.devices->setDefaultOutput(made.synthesizer);
    return made;
}

/// A synthesizer that plays nothing: it notes the number of every numbered message the cycles
/// give it, in the order they come, into room made beforehand.
class NumberingEngine : public SynthesizerEngine {
public:
    explicit NumberingEngine(std::size_t room) : m_numbers(room) {}
    bool startAudio(const std::vector<std::string>&, const std::vector<std::string>&,
                    QString* error) override {
        *error = QStringLiteral("plays in the server's cycle");
        return false;
    }
    void stopAudio() override {}
    QString audioDriver() const override { return {}; }
    void setAudioLost(std::function<void(const QString&)>) override {}
    void startLoading(const QString&, std::function<void()>) override {}
    bool isReady() const noexcept override { return true; }
    bool waitUntilReady(int) const override { return true; }
    QString loadError() const override { return {}; }
    bool play(std::span<const std::uint8_t>, QString*) override { return true; }
    bool playExclusive(std::span<const std::uint8_t>, QString*) override { return true; }
    void render(float* left, float* right, int frames) override {
        std::fill_n(left, frames, 0.0f);
        std::fill_n(right, frames, 0.0f);
    }
    bool renderCycle(std::span<const SynthesizerEvent> events, float* left, float* right,
                     int frames) noexcept override {
        std::size_t count = m_count.load(std::memory_order_relaxed);
        for (const SynthesizerEvent& event : events) {
            if (count < m_numbers.size()) {
                m_numbers[count++] = event.size == 3
                                         ? numberOf(event.bytes[0], event.bytes[1], event.bytes[2])
                                         : NotNumbered;
            }
        }
        m_count.store(count, std::memory_order_release);
        render(left, right, frames);
        return true;
    }
    int program(int) const override { return -1; }
    double sampleRate() const override { return 48000; }

    /// The numbers played so far.
    std::vector<std::uint32_t> numbers() const {
        const std::size_t count = m_count.load(std::memory_order_acquire);
        return {m_numbers.begin(), m_numbers.begin() + static_cast<std::ptrdiff_t>(count)};
    }

private:
    std::vector<std::uint32_t> m_numbers;
    std::atomic<std::size_t> m_count{0};
};

/// Counts what an output says it lost.
class CountingLossSink : public MidiOutputSink {
public:
    void lost(std::uint64_t count) noexcept override { m_lost.fetch_add(count); }
    void failed(const QString&) noexcept override {}
    std::uint64_t lostCount() const { return m_lost.load(); }

private:
    std::atomic<std::uint64_t> m_lost{0};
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
        QCOMPARE(synthesizerOf(*backend)->audioDriver(), QStringLiteral("jack"));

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
        QVERIFY(synthesizerOf(*backend)->waitUntilReady(20000));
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

    // The exact peer sends each note at a random frame of a cycle into the client's input, which
    // passes it to the synthesizer playing in the same client; a second client records the sound.
    // FluidSynth starts a note at the start of its block of 64 frames, so the note is played
    // before the block that holds its frame: the sound starts in that block, never in a later
    // cycle.
    void synthesizer_in_the_client_sounds_in_the_cycle_the_note_arrives() {
        ExactJackPeer sender(QStringLiteral("velmoro-onset-sender"));
        QVERIFY2(sender.start(), qPrintable(sender.lastError()));
        Recorder recorder;
        QVERIFY2(recorder.client(), "no JACK server: the jack fixture starts one");
        auto jack = JackBackend::create(QStringLiteral("VelmoroOnset"));
        QVERIFY(jack);

        const auto [host, synthesizer, devices] = synthesizerIn(jack);
        MidiOutput output(devices);
        MidiInput input(devices);
        QSignalSpy outputErrors(&output, &MidiOutput::ErrorRaised);
        QSignalSpy inputErrors(&input, &MidiInput::ErrorRaised);
        // Everything is passed on in the cycle: nothing of it waits for the window to send.
        int queued = 0;
        connect(&input, &MidiInput::MessagesWaiting, this, [&] {
            while (input.QueuedCount() > 0) {
                ++queued;
                input.setCommand(MidiInput::CommandDrop);
            }
        });

        output.setDeviceIndex(MidiOutput::DefaultDevice);
        output.setCommand(MidiOutput::CommandOpen);
        QVERIFY2(outputErrors.isEmpty(),
                 outputErrors.isEmpty() ? "" : qPrintable(outputErrors.at(0).at(1).toString()));
        QVERIFY(host->lastTaken());
        const auto audio =
            recorder.ports("^VelmoroOnset:synth ", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        QCOMPARE(audio, (std::vector<QString>{QStringLiteral("VelmoroOnset:synth left"),
                                              QStringLiteral("VelmoroOnset:synth right")}));
        QVERIFY(recorder.ports("^Velmoro synthesizer:", nullptr, 0).empty());
        jack_port_t* left = jack_port_by_name(recorder.client(), audio[0].toUtf8().constData());
        QVERIFY(jack_port_connected_to(left, "system:playback_1"));
        QVERIFY(recorder.connectFrom(audio[0], 0));
        QVERIFY(recorder.connectFrom(audio[1], 1));

        for (std::int16_t i = 0; i < input.DeviceCount(); ++i) {
            input.setDeviceIndex(i);
            if (input.DeviceName().endsWith(sender.outputPort())) {
                break;
            }
        }
        QVERIFY2(input.DeviceName().endsWith(sender.outputPort()), qPrintable(input.DeviceName()));
        input.setCommand(MidiInput::CommandOpen);
        input.setCommand(MidiInput::CommandStart);
        ThruRules rules;
        rules.enabled = true;
        rules.channel = 15;  // the notes' channel 0 is not the selected one: everything passes
        rules.patchListFilled = true;
        input.publishThruRules(rules);
        QVERIFY(synthesizerOf(*synthesizer)->waitUntilReady(20000));

        const quint32 period = sender.bufferSize();
        QRandomGenerator random(18);
        QStringList heard;
        for (int trial = 0; trial < 24; ++trial) {
            QTRY_VERIFY_WITH_TIMEOUT(recorder.quietFor(4 * period), 10000);
            const auto offset = static_cast<quint32>(random.bounded(static_cast<int>(period)));
            recorder.armOnset();
            const auto cycle = sender.sendCycle({{offset, QByteArray::fromHex("903c64")}});
            QVERIFY2(cycle, qPrintable(sender.lastError()));
            QTRY_VERIFY_WITH_TIMEOUT(recorder.onset(), 5000);
            const auto fromCycle = static_cast<std::int32_t>(*recorder.onset() - *cycle);
            heard << QStringLiteral("%1->%2").arg(offset).arg(fromCycle);
            const auto blockStart = static_cast<std::int32_t>(offset - offset % 64);
            QVERIFY2(fromCycle >= blockStart && fromCycle < static_cast<std::int32_t>(period),
                     qPrintable(QStringLiteral("note at frame %1 of a %2-frame cycle sounded at "
                                               "frame %3 of it")
                                    .arg(offset)
                                    .arg(period)
                                    .arg(fromCycle)));
            // Released, and a system reset, which silences the reverb's tail too, so that the
            // next note starts from silence.
            QVERIFY(sender.sendCycle(
                {{0, QByteArray::fromHex("803c00")}, {1, QByteArray::fromHex("ff")}}));
        }
        qInfo("offset->onset frames: %s", qPrintable(heard.join(QLatin1Char(' '))));
        // The window gets only what it shows: the notes' last state for the keys (note 60
        // released); the resets are only counted.
        QTRY_COMPARE(input.passedQuietlyCount(), std::uint64_t{24});
        QCOMPARE(queued, 0);
        std::vector<std::pair<int, bool>> shown;
        input.takePassedNotes(0, [&](int note, bool down) { shown.emplace_back(note, down); });
        QCOMPARE(shown, (std::vector<std::pair<int, bool>>{{60, false}}));

        // What the window sends plays too.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.quietFor(4 * period), 10000);
        recorder.armOnset();
        output.setStatus(0x90);
        output.setData1(67);
        output.setData2(100);
        output.setCommand(MidiOutput::CommandSend);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.onset(), 5000);
        QVERIFY(outputErrors.isEmpty());
        // A notice of cycles the machine's load made the client miss is no fault of this path.
        for (const QList<QVariant>& error : inputErrors) {
            QVERIFY2(error.at(0).toInt() == static_cast<int>(MidiPortError::Notice),
                     qPrintable(error.at(1).toString()));
        }

        input.setCommand(MidiInput::CommandStop);
        input.setCommand(MidiInput::CommandClose);
        output.setCommand(MidiOutput::CommandClose);
        QVERIFY(recorder.ports("^VelmoroOnset:synth ", nullptr, 0).empty());
    }

    // A General MIDI reset reaches the synthesizer playing in the client both ways: passed on
    // in the cycle from the input, and sent by the window in order with its program changes.
    void a_general_midi_reset_reaches_the_synthesizer_in_the_client() {
        ExactJackPeer sender(QStringLiteral("velmoro-reset-sender"));
        QVERIFY2(sender.start(), qPrintable(sender.lastError()));
        auto jack = JackBackend::create(QStringLiteral("VelmoroReset"));
        QVERIFY2(jack, "no JACK server: the jack fixture starts one");
        const auto [host, synthesizer, devices] = synthesizerIn(jack);
        MidiOutput output(devices);
        MidiInput input(devices);
        QSignalSpy outputErrors(&output, &MidiOutput::ErrorRaised);
        QSignalSpy inputErrors(&input, &MidiInput::ErrorRaised);
        int sentByWindow = 0;
        connect(&input, &MidiInput::MessagesWaiting, this, [&] {
            while (input.QueuedCount() > 0) {
                sentByWindow += input.Routed() ? 0 : 1;
                input.setCommand(MidiInput::CommandDrop);
            }
        });
        output.setDeviceIndex(MidiOutput::DefaultDevice);
        output.setCommand(MidiOutput::CommandOpen);
        QVERIFY(host->lastTaken());
        // Channels 1 and 4 are not the selected one: everything passes.
        QVERIFY(startThruFrom(input, sender.outputPort()));
        SynthesizerEngine& engine = *synthesizerOf(*synthesizer);
        QVERIFY(engine.waitUntilReady(20000));

        QVERIFY(
            sender.sendCycle({{0, QByteArray::fromHex("c028")}, {5, QByteArray::fromHex("c313")}}));
        QTRY_COMPARE(engine.program(0), 40);
        QTRY_COMPARE(engine.program(3), 19);
        QVERIFY(sender.sendCycle({{7, QByteArray::fromHex("f07e7f0901f7")}}));
        QTRY_COMPARE(engine.program(0), 0);
        QCOMPARE(engine.program(3), 0);

        auto programChange = [&](int channel, int program) {
            output.setStatus(static_cast<std::int16_t>(0xC0 + channel));
            output.setData1(static_cast<std::int16_t>(program));
            output.setCommand(MidiOutput::CommandSend);
        };
        const std::array<std::uint8_t, 6> reset{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
        programChange(0, 40);
        QVERIFY(output.sendExclusive(reset));
        programChange(5, 24);
        QTRY_COMPARE(engine.program(5), 24);
        QCOMPARE(engine.program(0), 0);  // the reset came after the first, and before the second
        QCOMPARE(sentByWindow, 0);       // all three passed in the cycle
        QVERIFY(outputErrors.isEmpty());
        for (const QList<QVariant>& error : inputErrors) {
            QVERIFY2(error.at(0).toInt() == static_cast<int>(MidiPortError::Notice),
                     qPrintable(error.at(1).toString()));
        }
        input.setCommand(MidiInput::CommandClose);
        output.setCommand(MidiOutput::CommandClose);
    }

    // Three times what the synthesizer's ring holds between two cycles (65,536 short messages),
    // sent at once: the cycles play the first ring's worth one after the other and the rest that
    // got in, in order, and what never played is counted lost, exactly.
    void more_sends_than_the_synthesizers_ring_holds_play_first_and_the_rest_are_counted() {
        constexpr std::uint32_t RingRoom = 65536;
        constexpr std::uint32_t Sent = 3 * RingRoom;
        auto jack = JackBackend::create(QStringLiteral("VelmoroSynthRing"));
        QVERIFY2(jack, "no JACK server: the jack fixture starts one");
        auto engine = std::make_shared<NumberingEngine>(Sent);
        QString error;
        auto synthesizer = jack->openSynthesizer(engine, &error);
        QVERIFY2(synthesizer, qPrintable(error));
        CountingLossSink losses;
        synthesizer->setSink(&losses);
        for (std::uint32_t i = 0; i < Sent; ++i) {
            const auto message = numbered(i);
            QVERIFY2(synthesizer->send(message, 0, &error), qPrintable(error));
        }
        // Whatever got into the ring plays within a few cycles.
        QVERIFY2(QTest::qWaitFor(
                     [&] { return engine->numbers().size() + losses.lostCount() >= Sent; }, 10000),
                 qPrintable(QStringLiteral("%1 played and %2 counted lost of %3")
                                .arg(engine->numbers().size())
                                .arg(losses.lostCount())
                                .arg(Sent)));
        QTest::qWait(50);  // more would play now
        QVERIFY2(losses.lostCount() > 0, "the ring never filled: nothing to judge");
        const QString wrong = judgeOverflow(engine->numbers(), Sent, RingRoom, losses.lostCount());
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        synthesizer->setSink(nullptr);
    }
};

QTEST_GUILESS_MAIN(JackSynthTest)
#include "tst_jack_synth.moc"
