#include "FluidSynthEngine.h"

#include <SDL2/SDL.h>
#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <jack/jack.h>

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <memory>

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
    if (m_driver) {
        return true;
    }
    QStringList compiled;
    fluid_settings_foreach_option(m_settings, "audio.driver", &compiled, listOption);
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

bool FluidSynthEngine::openDriver(const std::string& driver, QString* reason) {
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
                const int kind = message.bytes[0] & 0xF0;
                return kind == 0x80 || kind == 0x90 || kind == 0xA0;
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
            apply({message.bytes.data(), message.size});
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
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Waiting) {
            Message message;
            message.size = std::min(bytes.size(), message.bytes.size());
            std::copy_n(bytes.begin(), message.size, message.bytes.begin());
            m_pending.push_back(message);
            return true;
        }
        if (m_state == State::Failed) {
            *error = m_loadError;
            return false;
        }
    }
    apply(bytes);
    return true;
}

void FluidSynthEngine::apply(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    const int status = bytes[0];
    const int channel = status & 0x0F;
    const int data1 = bytes.size() > 1 ? bytes[1] : 0;
    const int data2 = bytes.size() > 2 ? bytes[2] : 0;
    // A refused message (a note on a channel without preset, say) is simply not heard.
    switch (status & 0xF0) {
        case 0x80:
            fluid_synth_noteoff(m_synth, channel, data1);
            break;
        case 0x90:
            fluid_synth_noteon(m_synth, channel, data1, data2);  // velocity 0 releases
            break;
        case 0xA0:
            fluid_synth_key_pressure(m_synth, channel, data1, data2);
            break;
        case 0xB0:
            fluid_synth_cc(m_synth, channel, data1, data2);
            break;
        case 0xC0:
            fluid_synth_program_change(m_synth, channel, data1);
            break;
        case 0xD0:
            fluid_synth_channel_pressure(m_synth, channel, data1);
            break;
        case 0xE0:
            fluid_synth_pitch_bend(m_synth, channel, data1 | (data2 << 7));
            break;
        default:
            if (status == 0xFF) {
                fluid_synth_system_reset(m_synth);
            }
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
        apply({event.bytes.data(), std::min<std::size_t>(event.size, event.bytes.size())});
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
