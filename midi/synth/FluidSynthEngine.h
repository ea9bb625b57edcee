#pragma once

#include "SynthesizerEngine.h"

#include <memory>

#include <fluidsynth/types.h>

class FluidSynthAudioOutput;
class FluidSynthRenderer;
class SoundFontLoader;

/// The built-in synthesizer on FluidSynth; the one engine the synthesizer plug-in makes. It puts
/// together the synthesizer's rendering, its font loading and its audio output.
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
    void setAudioLost(std::function<void(const QString& reason)> lost) override;

    void startLoading(const QString& path, std::function<void()> beforeLoading) override;
    bool isReady() const noexcept override;
    bool waitUntilReady(int timeoutMs) const override;
    QString loadError() const override;

    bool play(std::span<const std::uint8_t> bytes, QString* error) override;
    bool playExclusive(std::span<const std::uint8_t> bytes, QString* error) override;

    void render(float* left, float* right, int frames) override;
    bool renderCycle(std::span<const SynthesizerEvent> events, float* left, float* right,
                     int frames) noexcept override;
    int program(int channel) const override;
    double sampleRate() const override;

private:
    fluid_settings_t* m_settings = nullptr;
    fluid_synth_t* m_synth = nullptr;
    // Made with the synthesizer; each uses the ones before it.
    std::unique_ptr<FluidSynthRenderer> m_renderer;
    std::unique_ptr<SoundFontLoader> m_loader;
    std::unique_ptr<FluidSynthAudioOutput> m_output;
};
