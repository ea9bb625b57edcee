/*
 * Ties one FluidSynth settings object and synthesizer to a renderer, a font loader and an audio
 * output, and hands each call to the part that does the work. Messages go through the loader,
 * while rendering goes straight to the renderer. The three parts exist only if the synthesizer
 * could be made, and the forwarding methods use them unchecked, so isUsable() must be true before
 * they are called. The C entry points at the end do that check before a caller gets the engine.
 */
#include "FluidSynthEngine.h"

#include "FluidSynthAudioOutput.h"
#include "FluidSynthErrors.h"
#include "FluidSynthRenderer.h"
#include "SoundFontLoader.h"

#include <fluidsynth.h>

#include <algorithm>
#include <utility>

FluidSynthEngine::FluidSynthEngine(const FluidSynthSettings& settings) {
    FluidSynthErrors::install();
    m_settings = new_fluid_settings();
    // These go in before new_fluid_synth(), which reads the synth settings as it builds the
    // synthesizer.
    fluid_settings_setnum(m_settings, "synth.sample-rate", settings.sampleRate);
    fluid_settings_setint(m_settings, "audio.period-size", settings.periodSize);
    fluid_settings_setint(m_settings, "audio.periods", settings.periods);
    // A gain of zero or below leaves FluidSynth's own default in place.
    if (settings.gain > 0) {
        fluid_settings_setnum(m_settings, "synth.gain", settings.gain);
    }
    fluid_settings_setstr(m_settings, "audio.jack.id",
                          settings.jackClientName.toUtf8().constData());
    // Out of the box means heard: JACK's playback ports are connected at once.
    fluid_settings_setint(m_settings, "audio.jack.autoconnect", 1);
    fluid_settings_setint(m_settings, "synth.dynamic-sample-loading",
                          settings.loadSamplesOnUse ? 1 : 0);
    m_synth = new_fluid_synth(m_settings);
    if (m_synth) {
        m_renderer = std::make_unique<FluidSynthRenderer>(m_synth);
        // A font read as it is played reads its drum kit only once the kit is played too.
        m_loader =
            std::make_unique<SoundFontLoader>(m_synth, *m_renderer, settings.loadSamplesOnUse);
        m_output = std::make_unique<FluidSynthAudioOutput>(m_settings, m_synth);
    }
}

// Takes the parts down in dependency order: the loader and output may still use the renderer or
// synthesizer, FluidSynth wants a driver gone before its synthesizer, and the settings must
// outlive both. Without a synthesizer there are no parts, and only the settings are left to free.
FluidSynthEngine::~FluidSynthEngine() {
    if (m_synth) {
        m_loader.reset();  // waits for the loading thread
        m_renderer->silence();
        m_output.reset();
        m_renderer.reset();
    }
    delete_fluid_synth(m_synth);
    delete_fluid_settings(m_settings);
}

bool FluidSynthEngine::startAudio(const std::vector<std::string>& drivers,
                                  const std::vector<std::string>& fallbacks, QString* error) {
    return m_output->start(drivers, fallbacks, error);
}

// Silences through the loader while the output still runs, and only then stops it.
void FluidSynthEngine::stopAudio() {
    m_loader->silence();
    m_output->stop();
}

QString FluidSynthEngine::audioDriver() const {
    return m_output->driverName();
}

void FluidSynthEngine::setAudioLost(std::function<void(const QString& reason)> lost) {
    m_output->setLost(std::move(lost));
}

void FluidSynthEngine::startLoading(const QString& path, std::function<void()> beforeLoading) {
    m_loader->start(path, std::move(beforeLoading));
}

bool FluidSynthEngine::isReady() const noexcept {
    return m_loader->isReady();
}

bool FluidSynthEngine::waitUntilReady(int timeoutMs) const {
    return m_loader->waitUntilReady(timeoutMs);
}

QString FluidSynthEngine::loadError() const {
    return m_loader->loadError();
}

bool FluidSynthEngine::play(std::span<const std::uint8_t> bytes, QString* error) {
    return m_loader->play(bytes, error);
}

bool FluidSynthEngine::playExclusive(std::span<const std::uint8_t> bytes, QString* error) {
    return m_loader->playExclusive(bytes, error);
}

void FluidSynthEngine::render(float* left, float* right, int frames) {
    m_renderer->render(left, right, frames);
}

// Until the loader is ready the cycle is filled with zeros, its events are dropped and the result
// is false. render() makes no such check.
bool FluidSynthEngine::renderCycle(std::span<const SynthesizerEvent> events, float* left,
                                   float* right, int frames) noexcept {
    if (!isReady()) {
        std::fill_n(left, frames, 0.0f);
        std::fill_n(right, frames, 0.0f);
        return false;
    }
    m_renderer->renderCycle(events, left, right, frames);
    return true;
}

int FluidSynthEngine::program(int channel) const {
    return m_renderer->program(channel);
}

// Reads the rate back from the settings, so it is the one FluidSynth holds; it stays 0 if the
// lookup fails.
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

// Returns an engine the caller owns, or null with the reason in error, which must not be null and
// is left alone on success.
__attribute__((visibility("default"))) SynthesizerEngine* velmoro_create_synthesizer(
    const FluidSynthSettings* settings, QString* error) {
    FluidSynthErrors::install();
    // Made before the engine, so that what FluidSynth logs on this thread during construction is
    // at hand for the message below.
    FluidSynthErrors errors;
    auto engine = std::make_unique<FluidSynthEngine>(*settings);
    if (!engine->isUsable()) {
        *error = errors.lastError().isEmpty() ? QStringLiteral("FluidSynth did not start")
                                              : errors.lastError();
        return nullptr;
    }
    return engine.release();
}

}  // extern "C"
