// Key-to-sound latency and SoundFont readiness of the built-in synthesizer, side by side with
// FluidSynth's own default settings on the same machine.
//
// Offline (always): both synthesizers render without a driver. A push driver (ALSA, PulseAudio)
// keeps `periods` buffers of `period-size` frames queued ahead of the DAC, so a message is heard
// after the frames already queued plus the offset of its first non-silent sample in the buffer
// it is rendered into. The offset is measured by rendering; the queue depth is arithmetic.
// JACK (when a server runs): the exact peer sends each of 200 notes at a random frame of a cycle,
// at once to the program's client (whose thru passes it to the synthesizer playing in the same
// client) and to `fluidsynth -a jack -m jack`; a client connected to both synthesizers' audio
// notes where each note's sound first arrives: in which cycle after the note's own (0: the same
// one) and how many frames after the note. Here the server's period sets the buffer for both,
// whatever FluidSynth's own period settings say.
//
// Level (offline): the peak of one piano note at velocity 120 (what "Click Test" plays) and of
// ten-note piano chords at velocity 127 on one channel, in dBFS, rendered by the built-in
// synthesizer through the output port with the program's settings, and by FluidSynth with its
// defaults. A peak at 0 dBFS or above clips.
#include "BenchReport.h"
#include "ExactJackPeer.h"
#include "ExactPeerProgram.h"
#include "Percentiles.h"
#include "PortTesting.h"
#include "SynthesizerProbe.h"
#include "TestSynthesizer.h"
#include "backends/jack/JackBackend.h"
#include "loopback/LoopbackBackend.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "synth/FluidSynthBackend.h"

#include <fluidsynth.h>
#include <jack/jack.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr float Threshold = 1e-4f;  // -80 dBFS: the first sample a listener could hear
constexpr int Trials = 40;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void quietLog(int, const char*, void*) {}

struct Config {
    const char* name;
    double rate;
    int periodSize;
    int periods;
};

bool byMagnitude(float a, float b) {
    return std::abs(a) < std::abs(b);
}

double dbfs(double peak) {
    return peak > 0 ? 20 * std::log10(peak) : -200;
}

/// Chords of ten notes a pianist could play with two hands, low and high, close and wide.
const std::vector<std::vector<int>> TenNoteChords{
    {36, 43, 48, 52, 55, 60, 64, 67, 72, 76},     // C major over three octaves
    {60, 61, 62, 63, 64, 65, 66, 67, 68, 69},     // a cluster of ten keys round middle C
    {24, 31, 36, 40, 43, 48, 52, 55, 60, 64},     // low, with the bass doubled
    {72, 76, 79, 84, 88, 91, 96, 100, 103, 108},  // high
};

/// The peak magnitude over the next seconds of rendering, both channels.
double renderedPeak(const std::function<void(float*, float*, int)>& render, double rate,
                    double seconds) {
    std::vector<float> left(1024), right(1024);
    double peak = 0;
    for (int done = 0; done < static_cast<int>(seconds * rate); done += 1024) {
        render(left.data(), right.data(), 1024);
        for (std::size_t i = 0; i < left.size(); ++i) {
            peak = std::max({peak, double(std::abs(left[i])), double(std::abs(right[i]))});
        }
    }
    return peak;
}

struct Level {
    double noteDbfs = 0;   // one piano note, velocity 120
    double chordDbfs = 0;  // the loudest of the ten-note chords, velocity 127
};

/// Plays on a fresh synthesizer each time; play(status, data1, data2) and render as given.
Level measureLevel(
    const std::function<std::pair<std::function<void(int, int, int)>,
                                  std::function<void(float*, float*, int)>>()>& freshSynth,
    double rate) {
    Level level;
    {
        auto [play, render] = freshSynth();
        play(0xC0, 0, 0);
        play(0x90, 60, 120);
        level.noteDbfs = dbfs(renderedPeak(render, rate, 3.0));
    }
    double loudest = 0;
    for (const auto& chord : TenNoteChords) {
        auto [play, render] = freshSynth();
        play(0xC0, 0, 0);
        for (int note : chord) {
            play(0x90, note, 127);
        }
        loudest = std::max(loudest, renderedPeak(render, rate, 3.0));
    }
    level.chordDbfs = dbfs(loudest);
    return level;
}

/// Frames from a note-on to its first audible sample inside the buffer it is rendered into,
/// the note arriving at a random point of the synthesizer's 64-frame block.
std::vector<double> firstSoundOffsets(fluid_synth_t* synth, int periodSize, std::mt19937& random) {
    std::vector<double> offsets;
    std::vector<float> left(static_cast<std::size_t>(periodSize) * 8), right(left.size());
    for (int trial = 0; trial < Trials; ++trial) {
        const int phase = std::uniform_int_distribution<int>(0, 63)(random);
        fluid_synth_write_float(synth, phase, left.data(), 0, 1, right.data(), 0, 1);
        fluid_synth_noteon(synth, 0, 60, 100);
        const int frames = static_cast<int>(left.size());
        fluid_synth_write_float(synth, frames, left.data(), 0, 1, right.data(), 0, 1);
        int first = frames;
        for (int i = 0; i < frames; ++i) {
            if (std::abs(left[i]) > Threshold || std::abs(right[i]) > Threshold) {
                first = i;
                break;
            }
        }
        offsets.push_back(first);
        // Start the next trial from silence: the reverb's tail outlives the voices.
        fluid_synth_all_sounds_off(synth, -1);
        for (int chunk = 0; chunk < 400; ++chunk) {
            fluid_synth_write_float(synth, frames, left.data(), 0, 1, right.data(), 0, 1);
            const auto loudest =
                std::max(*std::max_element(left.begin(), left.end(), byMagnitude),
                         *std::max_element(right.begin(), right.end(), byMagnitude), byMagnitude);
            if (std::abs(loudest) <= Threshold) {
                break;
            }
        }
    }
    return offsets;
}

/// Records, for each of two synthesizers (two inputs each), the first audible frame after it
/// is armed, in the server's frame time.
struct OnsetProbe {
    struct Side {
        std::atomic<bool> armed{false};
        std::atomic<jack_nframes_t> onset{0};
        std::atomic<jack_nframes_t> lastAudible{0};
    };
    jack_client_t* client = nullptr;
    std::array<jack_port_t*, 4> inputs{};
    std::array<Side, 2> sides;
    std::atomic<jack_nframes_t> cycleEnd{0};

    static int process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<OnsetProbe*>(data);
        const jack_nframes_t start = jack_last_frame_time(self->client);
        for (std::size_t side = 0; side < 2; ++side) {
            const auto* left =
                static_cast<const float*>(jack_port_get_buffer(self->inputs[2 * side], frames));
            const auto* right =
                static_cast<const float*>(jack_port_get_buffer(self->inputs[2 * side + 1], frames));
            Side& s = self->sides[side];
            for (jack_nframes_t i = 0; i < frames; ++i) {
                if (std::abs(left[i]) > Threshold || std::abs(right[i]) > Threshold) {
                    s.lastAudible = start + i;
                    if (s.armed) {
                        s.onset = start + i;
                        s.armed = false;
                    }
                }
            }
        }
        self->cycleEnd = start + frames;
        return 0;
    }
    bool open() {
        jack_status_t status{};
        client = jack_client_open("velmoro-bench-probe", JackNoStartServer, &status);
        if (!client) {
            return false;
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::string name = "in_" + std::to_string(i + 1);
            inputs[i] = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsInput, 0);
        }
        jack_set_process_callback(client, process, this);
        return jack_activate(client) == 0;
    }
    ~OnsetProbe() {
        if (client) {
            jack_client_close(client);
        }
    }
    /// Full names of the audio ports that send, of the clients the pattern matches.
    std::vector<std::string> audioOutputs(const std::string& pattern) const {
        std::vector<std::string> names;
        if (const char** ports = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsOutput)) {
            for (int i = 0; ports[i]; ++i) {
                names.emplace_back(ports[i]);
            }
            jack_free(ports);
        }
        return names;
    }
    bool connect(std::size_t side, const std::string& pattern) {
        const auto ports = audioOutputs(pattern);
        if (ports.size() < 2) {
            return false;
        }
        for (std::size_t channel = 0; channel < 2; ++channel) {
            if (jack_connect(client, ports[channel].c_str(),
                             jack_port_name(inputs[2 * side + channel])) != 0) {
                return false;
            }
        }
        return true;
    }
    bool quiet(std::size_t side, jack_nframes_t frames) const {
        return static_cast<std::int32_t>(cycleEnd - sides[side].lastAudible) >
               static_cast<std::int32_t>(frames);
    }
    void arm() {
        for (Side& side : sides) {
            side.onset = 0;
            side.armed = true;
        }
    }
};

/// Where each note's sound started: cycles after the note's own cycle, frames after the note.
struct Onsets {
    std::vector<double> cycles;
    std::vector<double> frames;
    int missing = 0;  // notes never heard
};

/// A percentile of onsets, -1 when none were measured (JACK did not run).
double onsetPercentile(const std::vector<double>& values, double share) {
    return percentile(values, share, -1);
}

double sameCycleShare(const Onsets& onsets) {
    if (onsets.cycles.empty()) {
        return 0;
    }
    const auto same = std::count(onsets.cycles.begin(), onsets.cycles.end(), 0.0);
    return double(same) / double(onsets.cycles.size() + std::size_t(onsets.missing));
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

/// The onset measurement on JACK: ours in the program's client beside `fluidsynth -a jack -m
/// jack`, both fed every note at once. Empty onsets (and *why set) when it could not run.
struct JackOnsets {
    Onsets ours;
    Onsets fluidsynth;
    double period = -1;
    double rate = -1;
    double playbackMs = -1;
    QString why;
};

JackOnsets measureJackOnsets(const char* argv0, const QString& font, int notes) {
    JackOnsets result;
    OnsetProbe probe;
    if (!probe.open()) {
        result.why = QStringLiteral("no JACK server");
        return result;
    }
    result.period = jack_get_buffer_size(probe.client);
    result.rate = jack_get_sample_rate(probe.client);
    if (jack_port_t* playback = jack_port_by_name(probe.client, "system:playback_1")) {
        jack_latency_range_t range{};
        jack_port_get_latency_range(playback, JackPlaybackLatency, &range);
        result.playbackMs = 1000.0 * range.max / result.rate;
    }
    ExactJackPeer sender(QStringLiteral("bench-synth-sender"), exactPeerProgram(argv0));
    if (!sender.start()) {
        result.why = sender.lastError();
        return result;
    }

    // FluidSynth's own program with its JACK audio and MIDI drivers, as a user starts it (its
    // shell reads the pipe, which stays open). Its two drivers share one client.
    QProcess fluidsynth;
    fluidsynth.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fluidsynth.start(QStringLiteral("fluidsynth"),
                     {QStringLiteral("-a"), QStringLiteral("jack"), QStringLiteral("-m"),
                      QStringLiteral("jack"), QStringLiteral("-q"), QStringLiteral("-o"),
                      QStringLiteral("audio.jack.id=bench-fluidsynth"), QStringLiteral("-o"),
                      QStringLiteral("midi.jack.id=bench-fluidsynth-midi"), font});
    if (!fluidsynth.waitForStarted(5000)) {
        result.why = QStringLiteral("fluidsynth did not start (scripts/install-deps.sh bench)");
        return result;
    }
    auto stopFluidsynth = qScopeGuard([&] {
        fluidsynth.terminate();
        if (!fluidsynth.waitForFinished(3000)) {
            fluidsynth.kill();
            fluidsynth.waitForFinished(1000);
        }
    });
    std::string fluidsynthMidi;
    waitFor(
        [&] {
            if (const char** ports = jack_get_ports(probe.client, "^bench-fluidsynth-midi:",
                                                    JACK_DEFAULT_MIDI_TYPE, JackPortIsInput)) {
                fluidsynthMidi = ports[0];
                jack_free(ports);
            }
            return !fluidsynthMidi.empty() && probe.audioOutputs("^bench-fluidsynth").size() >= 2;
        },
        10000);
    if (fluidsynthMidi.empty() || !probe.connect(1, "^bench-fluidsynth")) {
        result.why = QStringLiteral("fluidsynth's JACK ports did not appear");
        return result;
    }

    // Ours as the program plays it: the JACK input passes the notes on to the synthesizer.
    auto jack = JackBackend::create(QStringLiteral("bench-velmoro"));
    if (!jack) {
        result.why = QStringLiteral("the program's JACK client did not open");
        return result;
    }
    FluidSynthBackend::Options options = testSynthesizerOptions(font);
    auto host = std::make_shared<RecordingSynthesizerHost>(jack);
    options.host = host;
    auto synthesizer = std::make_shared<FluidSynthBackend>(options);
    auto devices = std::make_shared<MidiDeviceRegistry>();
    devices->addBackend(jack);
    devices->setDefaultOutput(synthesizer);
    MidiOutput output(devices);
    MidiInput input(devices);
    QObject::connect(&input, &MidiInput::MessagesWaiting, [&] {
        while (input.QueuedCount() > 0) {
            input.setCommand(MidiInput::CommandDrop);
        }
    });
    output.setDeviceIndex(MidiOutput::DefaultDevice);
    output.setCommand(MidiOutput::CommandOpen);
    // The notes go on channel 1: none of them is the selected channel's.
    if (!startThruFrom(input, sender.outputPort())) {
        result.why = QStringLiteral("the sender's port is not among the program's inputs");
        return result;
    }
    if (!host->lastTaken() || !synthesizerOf(*synthesizer)->waitUntilReady(60000) ||
        !probe.connect(0, "^bench-velmoro:synth ") ||
        !sender.connectOut(QString::fromStdString(fluidsynthMidi))) {
        result.why = QStringLiteral("the program's synthesizer did not play on JACK");
        return result;
    }

    const auto period = static_cast<jack_nframes_t>(result.period);
    std::mt19937 random(18);
    for (int note = 0; note < notes; ++note) {
        waitFor([&] { return probe.quiet(0, 4 * period) && probe.quiet(1, 4 * period); }, 5000);
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random)));
        const auto offset = static_cast<quint32>(
            std::uniform_int_distribution<jack_nframes_t>(0, period - 1)(random));
        probe.arm();
        const auto cycle = sender.sendCycle({{offset, QByteArray::fromHex("903c64")}});
        if (!cycle) {
            result.why = sender.lastError();
            return result;
        }
        waitFor([&] { return !probe.sides[0].armed && !probe.sides[1].armed; }, 2000);
        for (std::size_t side = 0; side < 2; ++side) {
            Onsets& onsets = side == 0 ? result.ours : result.fluidsynth;
            if (probe.sides[side].armed) {
                ++onsets.missing;
                continue;
            }
            const auto fromCycle = static_cast<std::int32_t>(probe.sides[side].onset - *cycle);
            onsets.cycles.push_back(std::floor(double(fromCycle) / double(period)));
            onsets.frames.push_back(double(fromCycle) - double(offset));
        }
        probe.sides[0].armed = false;
        probe.sides[1].armed = false;
        // Released, then a system reset, which silences the reverb's tail too.
        sender.sendCycle({{0, QByteArray::fromHex("803c00")}, {1, QByteArray::fromHex("ff")}});
        QCoreApplication::processEvents();
    }
    input.setCommand(MidiInput::CommandStop);
    input.setCommand(MidiInput::CommandClose);
    output.setCommand(MidiOutput::CommandClose);
    return result;
}

/// FluidSynth's own objects, each deleted with the function FluidSynth gives for it.
struct SettingsDeleter {
    void operator()(fluid_settings_t* settings) const { delete_fluid_settings(settings); }
};
struct SynthDeleter {
    void operator()(fluid_synth_t* synth) const { delete_fluid_synth(synth); }
};
using Settings = std::unique_ptr<fluid_settings_t, SettingsDeleter>;
using Synth = std::unique_ptr<fluid_synth_t, SynthDeleter>;

/// A synthesizer with FluidSynth's own settings and the SoundFont loaded, as a program that
/// changes nothing gets it.
Synth loadedSynth(fluid_settings_t* settings, const QString& font) {
    Synth synth(new_fluid_synth(settings));
    fluid_synth_sfload(synth.get(), font.toUtf8().constData(), 1);
    return synth;
}

/// The --notes N argument: how many notes the JACK measurement plays (200).
/// The font both synthesizers play: --font PATH, TimGM6mb by default.
QString fontArgument() {
    const QStringList arguments = QCoreApplication::arguments();
    if (const auto at = arguments.indexOf(QStringLiteral("--font"));
        at >= 0 && at + 1 < arguments.size()) {
        return arguments.at(at + 1);
    }
    return TestSoundFonts::TimGM6mb;
}

int notesArgument() {
    const QStringList arguments = QCoreApplication::arguments();
    if (const auto at = arguments.indexOf(QStringLiteral("--notes"));
        at >= 0 && at + 1 < arguments.size()) {
        return std::max(1, arguments.at(at + 1).toInt());
    }
    return 200;
}

/// The buffering of FluidSynth's defaults.
Config defaultConfig(fluid_settings_t* defaults) {
    Config config{"fluidsynth-default", 0, 0, 0};
    fluid_settings_getnum(defaults, "synth.sample-rate", &config.rate);
    fluid_settings_getint(defaults, "audio.period-size", &config.periodSize);
    fluid_settings_getint(defaults, "audio.periods", &config.periods);
    return config;
}

/// The built-in synthesizer's output port opened on a synthesizer that renders only when asked.
struct OfflinePort {
    std::shared_ptr<FluidSynthBackend> backend;
    std::shared_ptr<MidiDeviceRegistry> devices = std::make_shared<MidiDeviceRegistry>();
    MidiOutput port{devices};

    explicit OfflinePort(const QString& font) {
        FluidSynthBackend::Options options = testSynthesizerOptions(font);
        options.audio = false;
        backend = std::make_shared<FluidSynthBackend>(options);
        devices->setDefaultOutput(backend);
        port.setDeviceIndex(MidiOutput::DefaultDevice);
    }
};

/// Medians of five rounds, in milliseconds.
struct ReadyTimes {
    double defaultLoad;  // FluidSynth's own way: made and loaded on the calling thread
    double ourOpen;      // the port's open, which returns at once
    double ourReady;     // from the open until the SoundFont is loaded
    double discardOpen;  // opening a port on an output that plays nothing: the floor
};

ReadyTimes measureReadyTimes(fluid_settings_t* defaults, const QString& font) {
    std::vector<double> defaultLoad, ourOpen, ourReady, discardOpen;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        const Synth loaded = loadedSynth(defaults, font);
        defaultLoad.push_back(ms(Clock::now() - start));

        OfflinePort ours(font);
        const auto opening = Clock::now();
        ours.port.setCommand(MidiOutput::CommandOpen);
        ourOpen.push_back(ms(Clock::now() - opening));
        synthesizerOf(*ours.backend)->waitUntilReady(60000);
        ourReady.push_back(ms(Clock::now() - opening));

        // A default output that takes every message and plays none: the cost of opening a port.
        auto discarding = std::make_shared<LoopbackBackend>();
        discarding->addOutput(QStringLiteral("discard"))->setObserver([](const LoopbackMessage&) {
        });
        auto silentDevices = std::make_shared<MidiDeviceRegistry>();
        silentDevices->setDefaultOutput(discarding);
        MidiOutput silent(silentDevices);
        silent.setDeviceIndex(MidiOutput::DefaultDevice);
        const auto silentOpening = Clock::now();
        silent.setCommand(MidiOutput::CommandOpen);
        discardOpen.push_back(ms(Clock::now() - silentOpening));
    }
    return {median(defaultLoad), median(ourOpen), median(ourReady), median(discardOpen)};
}

struct Offline {
    double meanMs, worstMs, offsetFrames;
};

/// Key-to-sound latency of a synthesizer behind a push driver buffered as config says.
Offline measureOffline(fluid_synth_t* synth, const Config& config, std::mt19937& random) {
    const auto offsets = firstSoundOffsets(synth, config.periodSize, random);
    const double offset = median(offsets);
    const double worstOffset = percentile(offsets, 1);
    // Queued ahead of the DAC when the message is picked up: between (periods-1) and periods
    // buffers.
    const double meanQueued = (config.periods - 0.5) * config.periodSize;
    const double worstQueued = double(config.periods) * config.periodSize;
    return Offline{1000 * (meanQueued + offset) / config.rate,
                   1000 * (worstQueued + worstOffset) / config.rate, offset};
}

/// The built-in synthesizer's level as the program plays it, through the port.
Level measureOurLevel(const QString& font, double rate) {
    std::unique_ptr<OfflinePort> ours;
    return measureLevel(
        [&] {
            ours.reset();
            ours = std::make_unique<OfflinePort>(font);
            ours->port.setCommand(MidiOutput::CommandOpen);
            synthesizerOf(*ours->backend)->waitUntilReady(60000);
            MidiOutput* port = &ours->port;
            auto engine = synthesizerOf(*ours->backend);
            return std::pair{std::function<void(int, int, int)>([port](int status, int d1, int d2) {
                                 port->setStatus(static_cast<std::int16_t>(status));
                                 port->setData1(static_cast<std::int16_t>(d1));
                                 port->setData2(static_cast<std::int16_t>(d2));
                                 port->setCommand(MidiOutput::CommandSend);
                             }),
                             std::function<void(float*, float*, int)>(
                                 [engine](float* l, float* r, int n) { engine->render(l, r, n); })};
        },
        rate);
}

/// FluidSynth's level with its defaults, played directly.
Level measureDefaultLevel(fluid_settings_t* defaults, const QString& font, double rate) {
    Synth synth;
    return measureLevel(
        [&] {
            synth = loadedSynth(defaults, font);
            fluid_synth_t* playing = synth.get();
            return std::pair{
                std::function<void(int, int, int)>([playing](int status, int d1, int d2) {
                    if ((status & 0xF0) == 0xC0) {
                        fluid_synth_program_change(playing, status & 0x0F, d1);
                    } else {
                        fluid_synth_noteon(playing, status & 0x0F, d1, d2);
                    }
                }),
                std::function<void(float*, float*, int)>([playing](float* l, float* r, int n) {
                    fluid_synth_write_float(playing, n, l, 0, 1, r, 0, 1);
                })};
        },
        rate);
}

/// Everything measured, ours beside FluidSynth's defaults.
struct Figures {
    QString font;
    Config velmoro, reference;
    ReadyTimes ready;
    Offline ourOffline, defaultOffline;
    Level ourLevel, defaultLevel;
    double defaultGain = 0;
    JackOnsets jack;
};

/// Periods x frames @ rate.
std::string bufferText(const Config& config) {
    char text[64];
    std::snprintf(text, sizeof text, "%dx%d@%.0f", config.periods, config.periodSize, config.rate);
    return std::string(text);
}

void report(const Figures& f) {
    const JackOnsets& jack = f.jack;
    const double ratio = f.ourOffline.meanMs / f.defaultOffline.meanMs;
    // Every note heard, and at the 99th percentile in the cycle it came in, as FluidSynth's own.
    const double onsetCycleP99 = onsetPercentile(jack.ours.cycles, 0.99);
    const double fluidsynthCycleP99 = onsetPercentile(jack.fluidsynth.cycles, 0.99);
    const bool jackGoalMet = !jack.ours.cycles.empty() && jack.ours.missing == 0 &&
                             onsetCycleP99 == 0 && onsetCycleP99 <= fluidsynthCycleP99;
    BenchReport("synth")
        .number("latency_ms", f.ourOffline.meanMs, 2)
        .number("latency_worst_ms", f.ourOffline.worstMs, 2)
        .number("default_latency_ms", f.defaultOffline.meanMs, 2)
        .number("default_latency_worst_ms", f.defaultOffline.worstMs, 2)
        .number("latency_ratio", ratio, 2)
        .text("buffer", bufferText(f.velmoro))
        .text("default_buffer", bufferText(f.reference))
        .number("first_sound_frames", f.ourOffline.offsetFrames, 0)
        .number("default_first_sound_frames", f.defaultOffline.offsetFrames, 0)
        .number("open_ms", f.ready.ourOpen, 2)
        .number("ready_ms", f.ready.ourReady, 1)
        .number("default_load_ms", f.ready.defaultLoad, 1)
        .number("discarding_open_ms", f.ready.discardOpen, 3)
        .number("jack_period", jack.period, 0)
        .number("jack_playback_ms", jack.playbackMs, 2)
        .number("jack_notes", double(jack.ours.cycles.size()), 0)
        .number("jack_onset_cycle_p99", onsetCycleP99, 0)
        .number("fluidsynth_onset_cycle_p99", fluidsynthCycleP99, 0)
        .number("jack_same_cycle_share", sameCycleShare(jack.ours), 3)
        .number("fluidsynth_same_cycle_share", sameCycleShare(jack.fluidsynth), 3)
        .number("jack_onset_frames_min", onsetPercentile(jack.ours.frames, 0), 0)
        .number("jack_onset_frames_median", onsetPercentile(jack.ours.frames, 0.5), 1)
        .number("jack_onset_frames_max", onsetPercentile(jack.ours.frames, 1), 0)
        .number("fluidsynth_onset_frames_min", onsetPercentile(jack.fluidsynth.frames, 0), 0)
        .number("fluidsynth_onset_frames_median", onsetPercentile(jack.fluidsynth.frames, 0.5), 1)
        .number("fluidsynth_onset_frames_max", onsetPercentile(jack.fluidsynth.frames, 1), 0)
        .number("jack_unheard", jack.ours.missing, 0)
        .number("fluidsynth_unheard", jack.fluidsynth.missing, 0)
        .text("jack_goal_met", jackGoalMet ? "yes" : "no")
        .number("gain", FluidSynthBackend::gainFor(f.font), 2)
        .number("default_gain", f.defaultGain, 2)
        .number("note_peak_dbfs", f.ourLevel.noteDbfs, 1)
        .number("default_note_peak_dbfs", f.defaultLevel.noteDbfs, 1)
        .number("chord_peak_dbfs", f.ourLevel.chordDbfs, 1)
        .number("default_chord_peak_dbfs", f.defaultLevel.chordDbfs, 1)
        .text("chord_clips", f.ourLevel.chordDbfs >= 0 ? "yes" : "no")
        .text("soundfont", f.font.toStdString())
        .print();
}

/// This process's resident and private dirty memory, in MiB.
struct Memory {
    double rss = 0;
    double privateDirty = 0;
};

Memory ownMemory() {
    Memory memory;
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (!rollup.open(QIODevice::ReadOnly)) {
        return memory;
    }
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "Rss:") {
            memory.rss = fields[1].toDouble() / 1024;
        } else if (fields.size() >= 2 && fields[0] == "Private_Dirty:") {
            memory.privateDirty = fields[1].toDouble() / 1024;
        }
    }
    return memory;
}

/// --memory-child FONT: opens the built-in synthesizer on FONT as the program does (its plug-in,
/// the font on its loading thread), plays the start-up piano until it is heard, and prints its
/// memory then; then the time a patch not used yet takes from its program change to its first
/// sound, and the first drum note to its sound ("rss private_dirty new_patch_ms first_drum_ms",
/// MiB and ms).
int memoryChild(const QString& font) {
    OfflinePort ours(font);
    ours.port.setCommand(MidiOutput::CommandOpen);
    auto engine = synthesizerOf(*ours.backend);
    if (!engine || !engine->waitUntilReady(60000)) {
        return 1;
    }
    const auto send = [&](int status, int d1, int d2) {
        ours.port.setStatus(static_cast<std::int16_t>(status));
        ours.port.setData1(static_cast<std::int16_t>(d1));
        ours.port.setData2(static_cast<std::int16_t>(d2));
        ours.port.setCommand(MidiOutput::CommandSend);
    };
    constexpr int Block = 64;
    std::array<float, Block> left{}, right{};
    // Frames until the first audible sample, at most a second.
    const auto heardAfter = [&] {
        for (int frames = 0; frames < 48000; frames += Block) {
            engine->render(left.data(), right.data(), Block);
            if (std::any_of(left.begin(), left.end(),
                            [](float x) { return std::abs(x) > Threshold; })) {
                return true;
            }
        }
        return false;
    };
    send(0xB0, 7, 100);
    send(0xC0, 0, 0);
    send(0x90, 60, 100);
    if (!heardAfter()) {
        return 1;
    }
    const Memory memory = ownMemory();
    send(0x90, 60, 0);
    const auto changed = Clock::now();
    send(0xC0, 48, 0);  // strings: a patch no channel had
    send(0x90, 60, 100);
    if (!heardAfter()) {
        return 1;
    }
    const double newPatch = ms(Clock::now() - changed);
    const auto drummed = Clock::now();
    send(0x99, 36, 100);  // the first drum: the kit
    if (!heardAfter()) {
        return 1;
    }
    const double firstDrum = ms(Clock::now() - drummed);
    std::printf("%.2f %.2f %.2f %.2f\n", memory.rss, memory.privateDirty, newPatch, firstDrum);
    return 0;
}

/// --memory: the memory of a process with the synthesizer ready, TimGM6mb against FluidR3, five
/// fresh processes each, taken in turn; medians.
int measureMemory(const char* argv0) {
    const std::array fonts{TestSoundFonts::TimGM6mb, TestSoundFonts::FluidR3};
    std::array<std::vector<double>, 2> rss, dirty, newPatch, firstDrum;
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < fonts.size(); ++i) {
            if (!QFileInfo(fonts[i]).isFile()) {
                std::fprintf(stderr, "synth: %s is not installed\n", qPrintable(fonts[i]));
                return 1;
            }
            QProcess child;
            child.start(QString::fromLocal8Bit(argv0),
                        {QStringLiteral("--memory-child"), fonts[i]});
            if (!child.waitForFinished(120000) || child.exitCode() != 0) {
                std::fprintf(stderr, "synth: the memory of %s was not measured\n",
                             qPrintable(fonts[i]));
                return 1;
            }
            const QList<QByteArray> figures = child.readAllStandardOutput().simplified().split(' ');
            if (figures.size() != 4) {
                return 1;
            }
            rss[i].push_back(figures[0].toDouble());
            dirty[i].push_back(figures[1].toDouble());
            newPatch[i].push_back(figures[2].toDouble());
            firstDrum[i].push_back(figures[3].toDouble());
        }
    }
    const double rssRatio = median(rss[1]) / median(rss[0]);
    const double dirtyRatio = median(dirty[1]) / median(dirty[0]);
    BenchReport("synth_memory")
        .number("timgm6mb_rss_mb", median(rss[0]), 1)
        .number("timgm6mb_private_dirty_mb", median(dirty[0]), 1)
        .number("fluidr3_rss_mb", median(rss[1]), 1)
        .number("fluidr3_private_dirty_mb", median(dirty[1]), 1)
        .number("rss_ratio", rssRatio, 2)
        .number("private_dirty_ratio", dirtyRatio, 2)
        .goal("ratio", std::max(rssRatio, dirtyRatio) <= 1.5)
        .number("timgm6mb_new_patch_ms", median(newPatch[0]), 1)
        .number("fluidr3_new_patch_ms", median(newPatch[1]), 1)
        .number("fluidr3_first_drum_ms", median(firstDrum[1]), 1)
        .number("fluidr3_new_patch_max_ms",
                *std::max_element(newPatch[1].begin(), newPatch[1].end()), 1)
        .print();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int notes = notesArgument();
    for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) {
        fluid_set_log_function(level, quietLog, nullptr);
    }
    const QStringList arguments = QCoreApplication::arguments();
    if (const auto at = arguments.indexOf(QStringLiteral("--memory-child"));
        at >= 0 && at + 1 < arguments.size()) {
        return memoryChild(arguments.at(at + 1));
    }
    if (arguments.contains(QStringLiteral("--memory"))) {
        return measureMemory(argv[0]);
    }
    Figures f;
    f.font = fontArgument();
    if (!QFileInfo(f.font).isFile()) {
        std::fprintf(stderr, "synth: the SoundFont %s is not installed\n", qPrintable(f.font));
        return 1;
    }
    std::mt19937 random(42);

    // FluidSynth's defaults, as a program that changes nothing gets them; ours as the program
    // sets them.
    const Settings defaults(new_fluid_settings());
    f.reference = defaultConfig(defaults.get());
    const FluidSynthSettings ours;
    f.velmoro = {"velmoro", double(ours.sampleRate), ours.periodSize, ours.periods};
    fluid_settings_getnum(defaults.get(), "synth.gain", &f.defaultGain);

    f.ready = measureReadyTimes(defaults.get(), f.font);

    const Settings ourSettings(new_fluid_settings());
    fluid_settings_setnum(ourSettings.get(), "synth.sample-rate", f.velmoro.rate);
    f.ourOffline = measureOffline(loadedSynth(ourSettings.get(), f.font).get(), f.velmoro, random);
    f.defaultOffline =
        measureOffline(loadedSynth(defaults.get(), f.font).get(), f.reference, random);

    f.ourLevel = measureOurLevel(f.font, f.velmoro.rate);
    f.defaultLevel = measureDefaultLevel(defaults.get(), f.font, f.reference.rate);

    // JACK, when a server runs: ours in the program's client beside FluidSynth's own program.
    f.jack = measureJackOnsets(argv[0], f.font, notes);
    if (!f.jack.why.isEmpty()) {
        std::fprintf(stderr, "synth: no JACK figures: %s\n", qPrintable(f.jack.why));
    }
    report(f);
    return 0;
}
