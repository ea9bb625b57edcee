#include "FluidSynthAudioOutput.h"

#include "FluidSynthErrors.h"
#include "PulseAudioStream.h"
#include "backends/jack/JackServerWords.h"

#include <SDL2/SDL.h>
#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <jack/jack.h>

#include <QStringList>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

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

// What FluidSynth's own driver logs from its thread when its path is lost, in the program's
// words; empty for anything else. These are FluidSynth 2's texts: its ALSA driver gives up after
// a write error it cannot recover from, its JACK driver hears the server's shutdown.
QString lossIn(const std::string& driver, const QString& error) {
    if (driver == "alsa") {
        const QString prefix = QStringLiteral("The audio device error: ");
        if (error.startsWith(prefix)) {
            return QStringLiteral("its ALSA sound device failed (%1)")
                .arg(error.mid(prefix.size()));
        }
        if (error == QLatin1StringView("Failed to resume the audio device") ||
            error == QLatin1StringView("Failed to prepare the audio device")) {
            return QStringLiteral("its ALSA sound device failed");
        }
    }
    if (driver == "jack" && error.contains(QLatin1StringView("Lost the connection to the JACK"))) {
        return JackServerWords::stopped();
    }
    return {};
}

}  // namespace

FluidSynthAudioOutput::FluidSynthAudioOutput(fluid_settings_t* settings, fluid_synth_t* synth)
    : m_settings(settings), m_synth(synth) {}

FluidSynthAudioOutput::~FluidSynthAudioOutput() {
    stop();
}

bool FluidSynthAudioOutput::start(const std::vector<std::string>& drivers,
                                  const std::vector<std::string>& fallbacks, QString* error) {
    bool lost = false;
    {
        std::lock_guard lock(m_lostMutex);
        lost = !m_lostReason.isEmpty();
    }
    if (lost) {
        stop();  // a path that was lost is opened anew
    }
    if (m_driver || m_pulse) {
        return true;
    }
    QStringList compiled;
    fluid_settings_foreach_option(m_settings, "audio.driver", &compiled, listOption);
    compiled.append(QStringLiteral("pulseaudio"));  // played here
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
        } else if (open(driver, &reason)) {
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

bool FluidSynthAudioOutput::openPulse(QString* reason) {
    int periodSize = 0;
    int periods = 0;
    double rate = 0;
    fluid_settings_getint(m_settings, "audio.period-size", &periodSize);
    fluid_settings_getint(m_settings, "audio.periods", &periods);
    fluid_settings_getnum(m_settings, "synth.sample-rate", &rate);
    auto stream =
        std::make_unique<PulseAudioStream>(m_synth, static_cast<int>(rate), periodSize, periods,
                                           [this](const QString& reason) { report(reason); });
    if (!stream->isOpen()) {
        *reason = stream->error();
        return false;
    }
    m_pulse = std::move(stream);
    m_driverName = QStringLiteral("pulseaudio");
    return true;
}

bool FluidSynthAudioOutput::open(const std::string& driver, QString* reason) {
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
    FluidSynthErrors errors;
    listenToDriver(driver);
    snd_lib_error_set_handler(silentAlsa);
    fluid_settings_setstr(m_settings, "audio.driver", driver.c_str());
    m_driver = new_fluid_audio_driver(m_settings, m_synth);
    snd_lib_error_set_handler(nullptr);
    if (m_driver) {
        m_driverName = QString::fromStdString(driver);
        return true;
    }
    FluidSynthErrors::unlisten(std::exchange(m_listening, 0));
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

void FluidSynthAudioOutput::listenToDriver(const std::string& driver) {
    m_listening = FluidSynthErrors::listen([this, driver](const QString& error) {
        if (const QString reason = lossIn(driver, error); !reason.isEmpty()) {
            report(reason);
        }
    });
}

void FluidSynthAudioOutput::report(const QString& reason) {
    std::lock_guard lock(m_lostMutex);
    if (!m_lostReason.isEmpty()) {
        return;  // said once
    }
    m_lostReason = reason;
    if (m_lost) {
        m_lost(reason);
    }
}

void FluidSynthAudioOutput::setLost(Lost lost) {
    std::lock_guard lock(m_lostMutex);
    m_lost = std::move(lost);
    if (m_lost && !m_lostReason.isEmpty()) {
        m_lost(m_lostReason);
    }
}

void FluidSynthAudioOutput::stop() {
    // No driver thread reports after this; none is waited for while the report's lock is held.
    if (m_listening) {
        FluidSynthErrors::unlisten(std::exchange(m_listening, 0));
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
    std::lock_guard lock(m_lostMutex);
    m_lostReason.clear();  // the next start has its own path to lose
}
