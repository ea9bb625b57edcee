#include "FluidSynthEngine.h"

#include "message/MidiStatus.h"

#include <SDL2/SDL.h>
#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <jack/jack.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

namespace {

// FluidSynth logs through one process-wide function; without it every failed driver and every
// missing preset would be printed. Errors are collected by the thread that asked for them.
thread_local QStringList* t_collectedErrors = nullptr;

void collectLog(int level, const char* message, void*) {
    if ((level == FLUID_PANIC || level == FLUID_ERR) && t_collectedErrors && message) {
        t_collectedErrors->append(QString::fromUtf8(message).trimmed());
    }
}

void installLogFunctions() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) {
            fluid_set_log_function(level, collectLog, nullptr);
        }
    });
}

/// Collects FluidSynth's errors on this thread while it lives.
class ErrorCollector {
public:
    ErrorCollector() : m_previous(t_collectedErrors) { t_collectedErrors = &m_errors; }
    ~ErrorCollector() { t_collectedErrors = m_previous; }
    ErrorCollector(const ErrorCollector&) = delete;
    ErrorCollector& operator=(const ErrorCollector&) = delete;
    QString lastError() const { return m_errors.isEmpty() ? QString() : m_errors.last(); }

private:
    QStringList m_errors;
    QStringList* m_previous;
};

// ALSA's library prints its configuration errors itself when no sound card exists.
void silentAlsa(const char*, int, const char*, int, const char*, ...) {}
void silentJack(const char*) {}

// The program sets JACK_NO_START_SERVER before any thread starts, so that trying this driver
// never starts a JACK server of its own.
void quietJack() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(silentJack);
        jack_set_info_function(silentJack);
    });
}

void listOption(void* data, const char*, const char* option) {
    static_cast<QStringList*>(data)->append(QString::fromUtf8(option));
}

}  // namespace

/// The synthesizer's sound as a PulseAudio playback stream (PipeWire's PulseAudio service takes
/// it too) named for the program: the mixer, the patchbay and the volume control show
/// "Velmoro". A thread of its own renders a period at a time and writes it, as FluidSynth's own
/// driver does.
class FluidSynthEngine::PulseOutput {
public:
    PulseOutput(fluid_synth_t* synth, int sampleRate, int periodSize, int periods)
        : m_synth(synth), m_periodSize(periodSize) {
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = static_cast<std::uint32_t>(sampleRate);
        spec.channels = 2;
        const auto period =
            static_cast<std::uint32_t>(static_cast<std::size_t>(periodSize) * 2 * sizeof(float));
        pa_buffer_attr buffer{};
        buffer.maxlength = static_cast<std::uint32_t>(-1);
        buffer.tlength = period * static_cast<std::uint32_t>(periods);
        buffer.prebuf = static_cast<std::uint32_t>(-1);
        buffer.minreq = period;
        buffer.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        m_stream = pa_simple_new(nullptr, "Velmoro", PA_STREAM_PLAYBACK, nullptr, "Velmoro", &spec,
                                 nullptr, &buffer, &error);
        if (!m_stream) {
            m_error = QString::fromUtf8(pa_strerror(error));
            return;
        }
        m_thread = std::thread([this] { play(); });
    }
    ~PulseOutput() {
        m_stop.store(true, std::memory_order_relaxed);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_stream) {
            pa_simple_free(m_stream);
        }
    }
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    bool isOpen() const { return m_stream != nullptr; }
    QString error() const { return m_error; }

private:
    void play() {
        std::vector<float> frames(static_cast<std::size_t>(m_periodSize) * 2);
        while (!m_stop.load(std::memory_order_relaxed)) {
            fluid_synth_write_float(m_synth, m_periodSize, frames.data(), 0, 2, frames.data(), 1,
                                    2);
            int error = 0;
            if (pa_simple_write(m_stream, frames.data(), frames.size() * sizeof(float), &error) <
                0) {
                break;  // the server went away: the synthesizer goes silent
            }
        }
    }

    fluid_synth_t* m_synth;
    int m_periodSize;
    pa_simple* m_stream = nullptr;
    QString m_error;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

FluidSynthEngine::FluidSynthEngine(const FluidSynthSettings& settings) {
    installLogFunctions();
    m_settings = new_fluid_settings();
    fluid_settings_setnum(m_settings, "synth.sample-rate", settings.sampleRate);
    fluid_settings_setint(m_settings, "audio.period-size", settings.periodSize);
    fluid_settings_setint(m_settings, "audio.periods", settings.periods);
    if (settings.gain > 0) {
        fluid_settings_setnum(m_settings, "synth.gain", settings.gain);
    }
    fluid_settings_setstr(m_settings, "audio.jack.id",
                          settings.jackClientName.toUtf8().constData());
    // Out of the box means heard: JACK's playback ports are connected at once.
    fluid_settings_setint(m_settings, "audio.jack.autoconnect", 1);
    m_synth = new_fluid_synth(m_settings);
    if (m_synth) {
        m_blockSize = fluid_synth_get_internal_bufsize(m_synth);
    }
}

FluidSynthEngine::~FluidSynthEngine() {
    if (m_loader.joinable()) {
        m_loader.join();
    }
    FluidSynthEngine::stopAudio();
    delete_fluid_synth(m_synth);
    delete_fluid_settings(m_settings);
}

bool FluidSynthEngine::startAudio(const std::vector<std::string>& drivers,
                                  const std::vector<std::string>& fallbacks, QString* error) {
    if (m_driver || m_pulse) {
        return true;
    }
    QStringList compiled;
    fluid_settings_foreach_option(m_settings, "audio.driver", &compiled, listOption);
    compiled.append(QStringLiteral("pulseaudio"));  // played by this engine itself
    const bool anyCompiled = std::any_of(drivers.begin(), drivers.end(), [&](const std::string& d) {
        return compiled.contains(QString::fromStdString(d));
    });
    // A fallback (SDL) only stands in for a build without the others: where they exist but do
    // not open, SDL would not either, and closing its audio after failing stalls for 100 ms.
    std::vector<std::string> tried = drivers;
    if (!anyCompiled) {
        tried.insert(tried.end(), fallbacks.begin(), fallbacks.end());
    }
    QStringList reasons;
    for (const std::string& driver : tried) {
        QString reason;
        if (!compiled.contains(QString::fromStdString(driver))) {
            reason = QStringLiteral("not in this FluidSynth build");
        } else if (openDriver(driver, &reason)) {
            return true;
        }
        reasons.append(QString::fromStdString(driver) + QStringLiteral(" (") + reason +
                       QStringLiteral(")"));
    }
    // Words for the player first, the drivers' own after a blank line.
    *error = QStringLiteral(
                 "there is no sound output to play through. Start PipeWire, PulseAudio or JACK, "
                 "or choose another MIDI output.\n\nDetails: no audio output: tried ") +
             reasons.join(QStringLiteral(", "));
    return false;
}

bool FluidSynthEngine::openPulse(QString* reason) {
    int periodSize = 0;
    int periods = 0;
    double rate = 0;
    fluid_settings_getint(m_settings, "audio.period-size", &periodSize);
    fluid_settings_getint(m_settings, "audio.periods", &periods);
    fluid_settings_getnum(m_settings, "synth.sample-rate", &rate);
    auto output =
        std::make_unique<PulseOutput>(m_synth, static_cast<int>(rate), periodSize, periods);
    if (!output->isOpen()) {
        *reason = output->error();
        return false;
    }
    m_pulse = std::move(output);
    m_driverName = QStringLiteral("pulseaudio");
    return true;
}

bool FluidSynthEngine::openDriver(const std::string& driver, QString* reason) {
    if (driver == "pulseaudio") {
        return openPulse(reason);
    }
    if (driver == "jack") {
        quietJack();
    }
    if (driver == "sdl2") {
        // FluidSynth leaves starting SDL's audio to the program.
        snd_lib_error_set_handler(silentAlsa);
        const int started = SDL_InitSubSystem(SDL_INIT_AUDIO);
        snd_lib_error_set_handler(nullptr);
        if (started != 0) {
            *reason = QString::fromUtf8(SDL_GetError());
            return false;
        }
        m_sdlStarted = true;
    }
    ErrorCollector errors;
    snd_lib_error_set_handler(silentAlsa);
    fluid_settings_setstr(m_settings, "audio.driver", driver.c_str());
    m_driver = new_fluid_audio_driver(m_settings, m_synth);
    snd_lib_error_set_handler(nullptr);
    if (m_driver) {
        m_driverName = QString::fromStdString(driver);
        return true;
    }
    if (m_sdlStarted) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_sdlStarted = false;
    }
    *reason = errors.lastError();
    if (reason->endsWith(QLatin1Char('.'))) {
        reason->chop(1);
    }
    if (reason->isEmpty()) {
        *reason = QStringLiteral("it did not open");
    }
    return false;
}

void FluidSynthEngine::stopAudio() {
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Waiting) {
            // Notes kept for a font still loading would sound on the next opening: drop them.
            std::erase_if(m_pending, [](const Message& message) {
                const std::uint8_t kind = MidiStatus::kindOf(message.bytes[0]);
                return kind == MidiStatus::NoteOff || kind == MidiStatus::NoteOn ||
                       kind == MidiStatus::PolyPressure;
            });
        } else {
            fluid_synth_all_sounds_off(m_synth, -1);
        }
    }
    if (m_driver) {
        delete_fluid_audio_driver(m_driver);
        m_driver = nullptr;
        m_driverName.clear();
    }
    if (m_pulse) {
        m_pulse.reset();
        m_driverName.clear();
    }
    if (m_sdlStarted) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_sdlStarted = false;
    }
}

QString FluidSynthEngine::audioDriver() const {
    return m_driverName;
}

void FluidSynthEngine::startLoading(const QString& path, std::function<void()> beforeLoading) {
    if (m_loader.joinable()) {
        return;
    }
    m_loader =
        std::thread([this, file = path.toStdString(), beforeLoading = std::move(beforeLoading)] {
            if (beforeLoading) {
                beforeLoading();
            }
            load(file);
        });
}

void FluidSynthEngine::load(const std::string& path) {
    // Until the state turns Ready nobody else calls into the synthesizer but the audio thread,
    // whose rendering takes no lock that loading holds: neither window nor sound waits.
    ErrorCollector errors;
    const int id = fluid_synth_sfload(m_synth, path.c_str(), 1);
    std::lock_guard lock(m_mutex);
    if (id == FLUID_FAILED) {
        QString reason = errors.lastError();
        m_loadError = QStringLiteral("could not load the SoundFont %1%2")
                          .arg(QString::fromStdString(path),
                               reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
        m_pending.clear();
        m_state = State::Failed;
    } else {
        for (const Message& message : m_pending) {
            apply(message);
        }
        m_pending.clear();
        m_state = State::Ready;
        m_ready.store(true, std::memory_order_release);
    }
    m_readyChanged.notify_all();
}

bool FluidSynthEngine::isReady() const noexcept {
    return m_ready.load(std::memory_order_acquire);
}

bool FluidSynthEngine::waitUntilReady(int timeoutMs) const {
    std::unique_lock lock(m_mutex);
    m_readyChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return m_state != State::Waiting; });
    return m_state == State::Ready;
}

QString FluidSynthEngine::loadError() const {
    std::lock_guard lock(m_mutex);
    return m_loadError;
}

bool FluidSynthEngine::play(std::span<const std::uint8_t> bytes, QString* error) {
    Message message;
    message.size = std::min(bytes.size(), message.bytes.size());
    std::copy_n(bytes.begin(), message.size, message.bytes.begin());
    return playOrKeep(std::move(message), error);
}

bool FluidSynthEngine::playExclusive(std::span<const std::uint8_t> bytes, QString* error) {
    Message message;
    message.bytes[0] = MidiStatus::SystemExclusive;
    message.size = 1;
    message.exclusive.assign(bytes.begin(), bytes.end());
    return playOrKeep(std::move(message), error);
}

bool FluidSynthEngine::playOrKeep(Message message, QString* error) {
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Waiting) {
            m_pending.push_back(std::move(message));
            return true;
        }
        if (m_state == State::Failed) {
            *error = m_loadError;
            return false;
        }
    }
    apply(message);
    return true;
}

void FluidSynthEngine::apply(const Message& message) {
    if (message.exclusive.empty()) {
        apply({message.bytes.data(), message.size});
        return;
    }
    applyExclusive(message.exclusive);
}

void FluidSynthEngine::applyExclusive(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < 2) {
        return;
    }
    // FluidSynth takes what lies between F0 and F7. It acts on General MIDI, GS and XG resets
    // and on MIDI tuning; the rest it ignores, as a synthesizer ignores another maker's.
    fluid_synth_sysex(m_synth, reinterpret_cast<const char*>(bytes.data() + 1),
                      static_cast<int>(bytes.size() - 2), nullptr, nullptr, nullptr, 0);
}

void FluidSynthEngine::apply(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    const std::uint8_t status = bytes[0];
    const int channel = MidiStatus::channelOf(status);
    const int data1 = bytes.size() > 1 ? bytes[1] : 0;
    const int data2 = bytes.size() > 2 ? bytes[2] : 0;
    // A refused message (a note on a channel without preset, say) is simply not heard.
    switch (MidiStatus::kindOf(status)) {
        case MidiStatus::NoteOff:
            fluid_synth_noteoff(m_synth, channel, data1);
            break;
        case MidiStatus::NoteOn:
            fluid_synth_noteon(m_synth, channel, data1, data2);  // velocity 0 releases
            break;
        case MidiStatus::PolyPressure:
            fluid_synth_key_pressure(m_synth, channel, data1, data2);
            break;
        case MidiStatus::ControlChange:
            fluid_synth_cc(m_synth, channel, data1, data2);
            break;
        case MidiStatus::ProgramChange:
            fluid_synth_program_change(m_synth, channel, data1);
            break;
        case MidiStatus::ChannelPressure:
            fluid_synth_channel_pressure(m_synth, channel, data1);
            break;
        case MidiStatus::PitchBend:
            fluid_synth_pitch_bend(m_synth, channel, data1 | (data2 << 7));
            break;
        case MidiStatus::SystemReset:
            fluid_synth_system_reset(m_synth);
            break;
        default:
            break;  // clock, time code and sensing mean nothing to a synthesizer
    }
}

void FluidSynthEngine::render(float* left, float* right, int frames) {
    write(left, right, 0, frames);
}

bool FluidSynthEngine::renderCycle(std::span<const SynthesizerEvent> events, float* left,
                                   float* right, int frames) noexcept {
    if (!isReady()) {
        std::fill_n(left, frames, 0.0f);
        std::fill_n(right, frames, 0.0f);
        return false;
    }
    // FluidSynth renders whole blocks and starts what it is told with the next one. So the cycle
    // is rendered in slices that end where a block starts, and each event goes in before the
    // block that holds its frame: it sounds in that block, rather than one block late, which for
    // the last block of a cycle would be the next cycle.
    const auto block = static_cast<std::uint64_t>(std::max(m_blockSize, 1));
    int done = 0;
    for (const SynthesizerEvent& event : events) {
        const int at = std::clamp(static_cast<int>(event.frame), done, frames);
        const std::uint64_t position = m_rendered + static_cast<std::uint64_t>(at - done);
        const int blockStart = at - static_cast<int>(position % block);
        if (blockStart > done) {
            write(left, right, done, blockStart - done);
            done = blockStart;
        }
        if (event.exclusive) {
            applyExclusive({event.exclusive, event.exclusiveSize});
        } else {
            apply({event.bytes.data(), std::min<std::size_t>(event.size, event.bytes.size())});
        }
    }
    write(left, right, done, frames - done);
    return true;
}

void FluidSynthEngine::write(float* left, float* right, int from, int frames) {
    if (frames <= 0) {
        return;
    }
    fluid_synth_write_float(m_synth, frames, left, from, 1, right, from, 1);
    m_rendered += static_cast<std::uint64_t>(frames);
}

int FluidSynthEngine::program(int channel) const {
    fluid_preset_t* preset = fluid_synth_get_channel_preset(m_synth, channel);
    return preset ? fluid_preset_get_num(preset) : -1;
}

double FluidSynthEngine::sampleRate() const {
    double rate = 0;
    fluid_settings_getnum(m_settings, "synth.sample-rate", &rate);
    return rate;
}

extern "C" {

// The plug-in's entry points (SynthesizerPluginAbi); nothing else of it is called by name.
__attribute__((visibility("default"))) int velmoro_synthesizer_abi() {
    return SynthesizerPluginAbi::Version;
}

__attribute__((visibility("default"))) SynthesizerEngine* velmoro_create_synthesizer(
    const FluidSynthSettings* settings, QString* error) {
    installLogFunctions();
    ErrorCollector errors;
    auto engine = std::make_unique<FluidSynthEngine>(*settings);
    if (!engine->isUsable()) {
        *error = errors.lastError().isEmpty() ? QStringLiteral("FluidSynth did not start")
                                              : errors.lastError();
        return nullptr;
    }
    return engine.release();
}

}  // extern "C"
