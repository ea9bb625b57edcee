#pragma once

#include "SynthesizerEngine.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fluidsynth/types.h>

/// The built-in synthesizer on FluidSynth; the one engine the synthesizer plug-in makes.
class FluidSynthEngine : public SynthesizerEngine {
public:
    explicit FluidSynthEngine(const FluidSynthSettings& settings);
    ~FluidSynthEngine() override;
    FluidSynthEngine(const FluidSynthEngine&) = delete;
    FluidSynthEngine& operator=(const FluidSynthEngine&) = delete;
    /// False when FluidSynth could not make the synthesizer.
    bool isUsable() const { return m_synth != nullptr; }

    bool startAudio(const std::vector<std::string>& drivers,
                    const std::vector<std::string>& fallbacks, QString* error) override;
    void stopAudio() override;
    QString audioDriver() const override;

    void startLoading(const QString& path, std::function<void()> beforeLoading) override;
    bool isReady() const noexcept override;
    bool waitUntilReady(int timeoutMs) const override;
    QString loadError() const override;

    bool play(std::span<const std::uint8_t> bytes, QString* error) override;

    void render(float* left, float* right, int frames) override;
    bool renderCycle(std::span<const SynthesizerEvent> events, float* left, float* right,
                     int frames) noexcept override;
    int program(int channel) const override;
    double sampleRate() const override;

private:
    struct Message {
        std::array<std::uint8_t, 3> bytes{};
        std::size_t size = 0;
    };
    /// Opens one driver; false with *reason set when it does not open.
    bool openDriver(const std::string& driver, QString* reason);
    void apply(std::span<const std::uint8_t> bytes);
    void load(const std::string& path);
    void write(float* left, float* right, int from, int frames);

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
    std::atomic<bool> m_ready{false};  // m_state is Ready: read without the lock
    // Frames rendered so far, whose count modulo the block size says where blocks start.
    std::uint64_t m_rendered = 0;
    int m_blockSize = 64;
};
