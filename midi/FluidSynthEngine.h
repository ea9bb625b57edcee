#pragma once

#include <QString>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fluidsynth/types.h>

/// How the built-in synthesizer is set up.
struct FluidSynthSettings {
    int sampleRate = 48000;
    /// Two periods of 256 frames keep a key within about 10 ms of its sound at 48 kHz.
    int periodSize = 256;
    int periods = 2;
    /// Name of its JACK client when JACK carries its audio; distinct from the MIDI clients.
    QString jackClientName = QStringLiteral("Velmoro synthesizer");
};

/// One FluidSynth synthesizer: plays short messages, loads its SoundFont on a thread of its own
/// and sends its sound to an audio driver or, without one, to whoever calls render().
///
/// Messages that arrive before the SoundFont is ready are kept and played in order as soon as it
/// is, so a program change or a pan sent at start-up is not lost and no caller waits for the file.
class FluidSynthEngine {
public:
    explicit FluidSynthEngine(const FluidSynthSettings& settings);
    ~FluidSynthEngine();
    FluidSynthEngine(const FluidSynthEngine&) = delete;
    FluidSynthEngine& operator=(const FluidSynthEngine&) = delete;

    /// Tries the drivers in order until one opens. On failure *error says why each one did not.
    bool startAudio(const std::vector<std::string>& drivers, QString* error);
    /// Releases every sounding note and stops the audio driver; the synthesizer stays loaded.
    void stopAudio();
    /// The driver that carries the sound, or empty.
    QString audioDriver() const;

    /// Starts loading the SoundFont file; beforeLoading (may be empty) runs first on that thread.
    void startLoading(const QString& path, std::function<void()> beforeLoading = {});
    bool loadingStarted() const { return m_loader.joinable(); }
    /// Whether the SoundFont is loaded and every message kept until then has been played.
    bool isReady() const;
    /// Waits at most timeoutMs for the SoundFont; true once it is ready.
    bool waitUntilReady(int timeoutMs) const;
    /// Why loading failed, or empty.
    QString loadError() const;

    /// Plays one short message, or keeps it until the SoundFont is ready. False, with *error set,
    /// once the SoundFont could not be loaded.
    bool play(const std::uint8_t* bytes, std::size_t size, QString* error);

    /// Renders the next frames into two channel buffers; for use without an audio driver.
    void render(float* left, float* right, int frames);
    /// The program (GM patch number) the channel plays, or -1 when it has no preset.
    int program(int channel) const;
    double sampleRate() const;

private:
    struct Message {
        std::array<std::uint8_t, 3> bytes{};
        std::size_t size = 0;
    };
    void apply(const std::uint8_t* bytes, std::size_t size);
    void load(const std::string& path);

    fluid_settings_t* m_settings = nullptr;
    fluid_synth_t* m_synth = nullptr;
    fluid_audio_driver_t* m_driver = nullptr;
    QString m_driverName;
    bool m_sdlStarted = false;

    std::thread m_loader;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_readyChanged;
    enum class State { Waiting, Ready, Failed } m_state = State::Waiting;  // guarded by m_mutex
    std::vector<Message> m_pending;                                        // guarded by m_mutex
    QString m_loadError;                                                   // guarded by m_mutex
};
