// Key-to-sound latency and SoundFont readiness of the built-in synthesizer, side by side with
// FluidSynth's own default settings on the same machine.
//
// Offline (always): both synthesizers render without a driver. A push driver (ALSA, PulseAudio)
// keeps `periods` buffers of `period-size` frames queued ahead of the DAC, so a message is heard
// after the frames already queued plus the offset of its first non-silent sample in the buffer
// it is rendered into. The offset is measured by rendering; the queue depth is arithmetic.
// JACK (when a server runs): the note is sent and a JACK client connected to the synthesizer's
// ports notes the frame at which sound first arrives. Here the server's period sets the buffer
// for both, whatever FluidSynth's own period settings say.
//
// Level (offline): the peak of one piano note at velocity 120 (what "Click Test" plays) and of
// ten-note piano chords at velocity 127 on one channel, in dBFS, rendered by the built-in
// synthesizer through the output port with the program's settings, and by FluidSynth with its
// defaults. A peak at 0 dBFS or above clips.
#include "BenchReport.h"
#include "MidiOutput.h"
#include "backends/loopback/LoopbackBackend.h"
#include "synth/FluidSynthBackend.h"

#include <fluidsynth.h>
#include <jack/jack.h>

#include <QCoreApplication>

#include <algorithm>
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
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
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

/// The JACK measurement: a client records the frame at which sound first reaches it.
struct JackProbe {
    jack_client_t* client = nullptr;
    jack_port_t* inputs[2]{};
    std::atomic<bool> armed{false};
    std::atomic<jack_nframes_t> soundAt{0};

    static int process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<JackProbe*>(data);
        if (!self->armed) {
            return 0;
        }
        const jack_nframes_t start = jack_last_frame_time(self->client);
        for (auto* port : self->inputs) {
            const auto* samples = static_cast<const float*>(jack_port_get_buffer(port, frames));
            for (jack_nframes_t i = 0; i < frames; ++i) {
                if (std::abs(samples[i]) > Threshold) {
                    self->soundAt = start + i;
                    self->armed = false;
                    return 0;
                }
            }
        }
        return 0;
    }
    bool open() {
        jack_status_t status{};
        client = jack_client_open("velmoro-bench-probe", JackNoStartServer, &status);
        if (!client) {
            return false;
        }
        inputs[0] = jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        inputs[1] = jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, process, this);
        return jack_activate(client) == 0;
    }
    ~JackProbe() {
        if (client) {
            jack_client_close(client);
        }
    }
    void connect(const char* synthClient) {
        const std::string pattern = std::string("^") + synthClient + ":";
        if (const char** ports = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsOutput)) {
            for (int i = 0; ports[i] && i < 2; ++i) {
                jack_connect(client, ports[i], jack_port_name(inputs[i]));
            }
            jack_free(ports);
        }
    }
    /// Frames from sending (the JACK frame clock read just before) to the first audible frame.
    std::vector<double> measure(const std::function<void(bool)>& note) {
        std::vector<double> latencies;
        std::mt19937 random(7);
        for (int trial = 0; trial < 20; ++trial) {
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<int>(20000, 40000)(random)));
            soundAt = 0;
            armed = true;
            const jack_nframes_t sent = jack_frame_time(client);
            note(true);
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (armed && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            note(false);
            if (!armed) {
                latencies.push_back(static_cast<double>(static_cast<std::int32_t>(soundAt - sent)));
            }
            armed = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return latencies;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) {
        fluid_set_log_function(level, quietLog, nullptr);
    }
    const QString font =
        FluidSynthBackend::findSoundFont(FluidSynthBackend::standardSoundFontPlaces());
    if (font.isEmpty()) {
        std::fprintf(stderr, "synth: no General MIDI SoundFont installed\n");
        return 1;
    }
    std::mt19937 random(42);

    // FluidSynth's defaults, as a program that changes nothing gets them.
    fluid_settings_t* defaults = new_fluid_settings();
    Config reference{"fluidsynth-default", 0, 0, 0};
    fluid_settings_getnum(defaults, "synth.sample-rate", &reference.rate);
    fluid_settings_getint(defaults, "audio.period-size", &reference.periodSize);
    fluid_settings_getint(defaults, "audio.periods", &reference.periods);
    const FluidSynthSettings ours;
    const Config velmoro{"velmoro", double(ours.sampleRate), ours.periodSize, ours.periods};

    // Ready time: FluidSynth's own way loads on the calling thread; ours returns at once.
    std::vector<double> defaultLoad, ourOpen, ourReady, discardOpen;
    fluid_synth_t* defaultSynth = nullptr;
    for (int round = 0; round < 5; ++round) {
        if (defaultSynth) {
            delete_fluid_synth(defaultSynth);
        }
        const auto start = Clock::now();
        defaultSynth = new_fluid_synth(defaults);
        fluid_synth_sfload(defaultSynth, font.toUtf8().constData(), 1);
        defaultLoad.push_back(ms(Clock::now() - start));

        FluidSynthBackend::Options options;
        options.audio = false;
        options.plugin = QStringLiteral(VELMORO_SYNTH_PLUGIN);
        auto devices = std::make_shared<MidiDeviceRegistry>();
        auto backend = std::make_shared<FluidSynthBackend>(options);
        devices->setDefaultOutput(backend);
        MidiOutput port(devices);
        port.setDeviceIndex(MidiOutput::DefaultDevice);
        const auto opening = Clock::now();
        port.setCommand(MidiOutput::CommandOpen);
        ourOpen.push_back(ms(Clock::now() - opening));
        backend->synthesizer()->waitUntilReady(60000);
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

    // Offline latency.
    fluid_settings_t* ourSettings = new_fluid_settings();
    fluid_settings_setnum(ourSettings, "synth.sample-rate", velmoro.rate);
    fluid_synth_t* ourSynth = new_fluid_synth(ourSettings);
    fluid_synth_sfload(ourSynth, font.toUtf8().constData(), 1);
    struct Offline {
        double meanMs, worstMs, offsetFrames;
    };
    auto offline = [&](fluid_synth_t* synth, const Config& config) {
        const auto offsets = firstSoundOffsets(synth, config.periodSize, random);
        const double offset = median(offsets);
        const double worstOffset = *std::max_element(offsets.begin(), offsets.end());
        // Queued ahead of the DAC when the message is picked up: between (periods-1) and periods
        // buffers.
        const double meanQueued = (config.periods - 0.5) * config.periodSize;
        const double worstQueued = double(config.periods) * config.periodSize;
        return Offline{1000 * (meanQueued + offset) / config.rate,
                       1000 * (worstQueued + worstOffset) / config.rate, offset};
    };
    const Offline ourOffline = offline(ourSynth, velmoro);
    const Offline defaultOffline = offline(defaultSynth, reference);

    // Level: ours as the program plays it, through the port; FluidSynth's defaults directly.
    std::shared_ptr<FluidSynthBackend> levelBackend;
    std::shared_ptr<MidiDeviceRegistry> levelDevices;
    std::unique_ptr<MidiOutput> levelPort;
    const Level ourLevel = measureLevel(
        [&] {
            levelPort.reset();
            FluidSynthBackend::Options options;
            options.audio = false;
            options.plugin = QStringLiteral(VELMORO_SYNTH_PLUGIN);
            levelBackend = std::make_shared<FluidSynthBackend>(options);
            levelDevices = std::make_shared<MidiDeviceRegistry>();
            levelDevices->setDefaultOutput(levelBackend);
            levelPort = std::make_unique<MidiOutput>(levelDevices);
            levelPort->setDeviceIndex(MidiOutput::DefaultDevice);
            levelPort->setCommand(MidiOutput::CommandOpen);
            levelBackend->synthesizer()->waitUntilReady(60000);
            MidiOutput* port = levelPort.get();
            auto engine = levelBackend->synthesizer();
            return std::pair{std::function<void(int, int, int)>([port](int status, int d1, int d2) {
                                 port->setStatus(static_cast<std::int16_t>(status));
                                 port->setData1(static_cast<std::int16_t>(d1));
                                 port->setData2(static_cast<std::int16_t>(d2));
                                 port->setCommand(MidiOutput::CommandSend);
                             }),
                             std::function<void(float*, float*, int)>(
                                 [engine](float* l, float* r, int n) { engine->render(l, r, n); })};
        },
        velmoro.rate);
    levelPort.reset();
    fluid_synth_t* levelSynth = nullptr;
    const Level defaultLevel = measureLevel(
        [&] {
            if (levelSynth) {
                delete_fluid_synth(levelSynth);
            }
            levelSynth = new_fluid_synth(defaults);
            fluid_synth_sfload(levelSynth, font.toUtf8().constData(), 1);
            fluid_synth_t* synth = levelSynth;
            return std::pair{
                std::function<void(int, int, int)>([synth](int status, int d1, int d2) {
                    if ((status & 0xF0) == 0xC0) {
                        fluid_synth_program_change(synth, status & 0x0F, d1);
                    } else {
                        fluid_synth_noteon(synth, status & 0x0F, d1, d2);
                    }
                }),
                std::function<void(float*, float*, int)>([synth](float* l, float* r, int n) {
                    fluid_synth_write_float(synth, n, l, 0, 1, r, 0, 1);
                })};
        },
        reference.rate);
    delete_fluid_synth(levelSynth);
    double defaultGain = 0;
    fluid_settings_getnum(defaults, "synth.gain", &defaultGain);

    // JACK, when a server runs: both through FluidSynth's JACK driver.
    double jackOurs = -1, jackDefault = -1, jackPeriod = -1, jackRate = -1, jackPlayback = -1;
    double jackOpen = -1;
    JackProbe probe;
    if (probe.open()) {
        jackPeriod = jack_get_buffer_size(probe.client);
        jackRate = jack_get_sample_rate(probe.client);
        if (jack_port_t* playback = jack_port_by_name(probe.client, "system:playback_1")) {
            jack_latency_range_t range{};
            jack_port_get_latency_range(playback, JackPlaybackLatency, &range);
            jackPlayback = 1000.0 * range.max / jackRate;
        }
        auto run = [&](fluid_settings_t* settings, fluid_synth_t* synth, const char* clientName) {
            fluid_settings_setstr(settings, "audio.driver", "jack");
            fluid_settings_setstr(settings, "audio.jack.id", clientName);
            fluid_audio_driver_t* driver = new_fluid_audio_driver(settings, synth);
            if (!driver) {
                return -1.0;
            }
            probe.connect(clientName);
            const auto latencies = probe.measure([&](bool on) {
                if (on) {
                    fluid_synth_noteon(synth, 0, 60, 100);
                } else {
                    fluid_synth_all_sounds_off(synth, -1);
                }
            });
            delete_fluid_audio_driver(driver);
            return 1000 * median(latencies) / jackRate;
        };
        jackDefault = run(defaults, defaultSynth, "bench-fluidsynth-default");
        // Ours through the port, as the program plays it.
        FluidSynthBackend::Options options;
        options.audioDrivers = {"jack"};
        options.plugin = QStringLiteral(VELMORO_SYNTH_PLUGIN);
        options.settings.jackClientName = QStringLiteral("bench-velmoro");
        auto devices = std::make_shared<MidiDeviceRegistry>();
        auto backend = std::make_shared<FluidSynthBackend>(options);
        devices->setDefaultOutput(backend);
        MidiOutput port(devices);
        port.setDeviceIndex(MidiOutput::DefaultDevice);
        const auto opening = Clock::now();
        port.setCommand(MidiOutput::CommandOpen);
        jackOpen = ms(Clock::now() - opening);
        if (backend->synthesizer() && backend->synthesizer()->waitUntilReady(60000)) {
            probe.connect("bench-velmoro");
            const auto latencies = probe.measure([&](bool on) {
                port.setStatus(0x90);
                port.setData1(60);
                port.setData2(on ? 100 : 0);
                port.setCommand(MidiOutput::CommandSend);
                if (!on) {
                    port.setStatus(0xB0);
                    port.setData1(120);  // all sound off, so the next trial starts from silence
                    port.setCommand(MidiOutput::CommandSend);
                }
            });
            jackOurs = 1000 * median(latencies) / jackRate;
        }
    }

    delete_fluid_synth(ourSynth);
    delete_fluid_settings(ourSettings);
    delete_fluid_synth(defaultSynth);
    delete_fluid_settings(defaults);

    const double ratio = ourOffline.meanMs / defaultOffline.meanMs;
    // Periods x frames @ rate.
    auto buffer = [](const Config& config) {
        char text[64];
        std::snprintf(text, sizeof text, "%dx%d@%.0f", config.periods, config.periodSize,
                      config.rate);
        return std::string(text);
    };
    BenchReport("synth")
        .number("latency_ms", ourOffline.meanMs, 2)
        .number("latency_worst_ms", ourOffline.worstMs, 2)
        .number("default_latency_ms", defaultOffline.meanMs, 2)
        .number("default_latency_worst_ms", defaultOffline.worstMs, 2)
        .number("latency_ratio", ratio, 2)
        .text("buffer", buffer(velmoro))
        .text("default_buffer", buffer(reference))
        .number("first_sound_frames", ourOffline.offsetFrames, 0)
        .number("default_first_sound_frames", defaultOffline.offsetFrames, 0)
        .number("open_ms", median(ourOpen), 2)
        .number("ready_ms", median(ourReady), 1)
        .number("default_load_ms", median(defaultLoad), 1)
        .number("discarding_open_ms", median(discardOpen), 3)
        .number("jack_latency_ms", jackOurs, 2)
        .number("jack_default_latency_ms", jackDefault, 2)
        .number("jack_period", jackPeriod, 0)
        .number("jack_playback_ms", jackPlayback, 2)
        .number("jack_open_ms", jackOpen, 1)
        .number("gain", FluidSynthBackend::gainFor(font), 2)
        .number("default_gain", defaultGain, 2)
        .number("note_peak_dbfs", ourLevel.noteDbfs, 1)
        .number("default_note_peak_dbfs", defaultLevel.noteDbfs, 1)
        .number("chord_peak_dbfs", ourLevel.chordDbfs, 1)
        .number("default_chord_peak_dbfs", defaultLevel.chordDbfs, 1)
        .text("chord_clips", ourLevel.chordDbfs >= 0 ? "yes" : "no")
        .text("soundfont", font.toStdString())
        .print();
    return 0;
}
