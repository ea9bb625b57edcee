#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fluidsynth/types.h>

class PulseAudioStream;

/// Where the synthesizer's sound goes without an audio server that renders it in its own cycle:
/// the first of the audio drivers that opens (FluidSynth's own, or PulseAudio played here).
class FluidSynthAudioOutput {
public:
    FluidSynthAudioOutput(fluid_settings_t* settings, fluid_synth_t* synth);
    ~FluidSynthAudioOutput();
    FluidSynthAudioOutput(const FluidSynthAudioOutput&) = delete;
    FluidSynthAudioOutput& operator=(const FluidSynthAudioOutput&) = delete;

    /// Tries the drivers in order until one opens; the fallbacks only when none of the drivers
    /// is in this build. On failure *error says why each one did not. True at once when open.
    bool start(const std::vector<std::string>& drivers, const std::vector<std::string>& fallbacks,
               QString* error);
    void stop();
    /// The driver that carries the sound, or empty.
    QString driverName() const { return m_driverName; }
    /// Called once, from a thread of the driver's (never a real-time one, never the window's),
    /// when the driver can no longer play: its server stopped or its device failed. Said at once
    /// to a handler set later. Empty to stop; once set empty no call is in flight.
    using Lost = std::function<void(const QString& reason)>;
    void setLost(Lost lost);

private:
    /// Opens one driver; false with *reason set when it does not open.
    bool open(const std::string& driver, QString* reason);
    bool openPulse(QString* reason);
    /// FluidSynth's own drivers say a failure only in their log.
    void listenToDriver(const std::string& driver);
    void report(const QString& reason);

    fluid_settings_t* const m_settings;
    fluid_synth_t* const m_synth;
    fluid_audio_driver_t* m_driver = nullptr;
    /// Played by this output itself so that the desktop shows the stream as Velmoro's
    /// (FluidSynth's own driver names it "FluidSynth").
    std::unique_ptr<PulseAudioStream> m_pulse;
    QString m_driverName;
    bool m_sdlStarted = false;
    int m_listening = 0;  // FluidSynthErrors::listen's key, or 0

    std::mutex m_lostMutex;
    Lost m_lost;           // guarded by m_lostMutex
    QString m_lostReason;  // guarded by m_lostMutex
};
