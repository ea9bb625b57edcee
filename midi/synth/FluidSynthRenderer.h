#pragma once

#include "SynthesizerEngine.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include <fluidsynth/types.h>

/// Plays messages on one FluidSynth synthesizer and renders its sound, a block-exact cycle at a
/// time for an audio server's callback (JACK's, or any other process's own) or a stretch at a
/// time for a caller without one. Real-time safe: no allocation, no lock of its own, no wait.
class FluidSynthRenderer {
public:
    explicit FluidSynthRenderer(fluid_synth_t* synth);

    /// Plays one short message; one the synthesizer refuses (a note on a channel without a
    /// preset, say) is simply not heard.
    void play(std::span<const std::uint8_t> bytes) noexcept;
    /// Plays one whole system exclusive, F0 to F7.
    void playExclusive(std::span<const std::uint8_t> bytes) noexcept;
    /// Releases every sounding note at once.
    void silence() noexcept;
    /// Chooses each channel's preset as a reset does, but a percussion channel's only at its
    /// first note (or when a message chooses one), so that the kit's samples are read only once
    /// it is played. For a font loaded without choosing presets, before the first render.
    void choosePresetsDeferringPercussion();

    /// Renders the next frames into two channel buffers.
    void render(float* left, float* right, int frames) noexcept;
    /// Renders one cycle, playing each event (in frame order) before the block that holds its
    /// frame: the synthesizer starts what it is told at the start of its next block.
    void renderCycle(std::span<const SynthesizerEvent> events, float* left, float* right,
                     int frames) noexcept;

    /// The program (GM patch number) the channel plays, or -1 when it has no preset.
    int program(int channel) const;

private:
    void write(float* left, float* right, int from, int frames) noexcept;
    void chooseDeferredPreset(int channel) noexcept;

    fluid_synth_t* const m_synth;
    // Frames rendered so far, whose count modulo the block size says where blocks start.
    std::uint64_t m_rendered = 0;
    int m_blockSize = 64;
    static constexpr int Channels = 16;
    /// The program a channel will play at its first note, or -1 where it has its preset. Read
    /// by program() on any thread while the one that renders changes it.
    std::array<std::atomic<int>, Channels> m_deferredProgram;  // -1 each, as made
};
