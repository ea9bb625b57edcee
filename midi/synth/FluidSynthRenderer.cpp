#include "FluidSynthRenderer.h"

#include "message/MidiStatus.h"

#include <fluidsynth.h>

#include <algorithm>

FluidSynthRenderer::FluidSynthRenderer(fluid_synth_t* synth)
    : m_synth(synth), m_blockSize(fluid_synth_get_internal_bufsize(synth)) {
    for (auto& program : m_deferredProgram) {
        program.store(-1, std::memory_order_relaxed);
    }
}

void FluidSynthRenderer::playExclusive(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < 2) {
        return;
    }
    // FluidSynth takes what lies between F0 and F7. It acts on General MIDI, GS and XG resets
    // and on MIDI tuning; the rest it ignores, as a synthesizer ignores another maker's.
    fluid_synth_sysex(m_synth, reinterpret_cast<const char*>(bytes.data() + 1),
                      static_cast<int>(bytes.size() - 2), nullptr, nullptr, nullptr, 0);
    // A reset chooses every channel's preset anew.
    for (int channel = 0; channel < Channels; ++channel) {
        if (m_deferredProgram[channel].load(std::memory_order_relaxed) >= 0 &&
            fluid_synth_get_channel_preset(m_synth, channel)) {
            m_deferredProgram[channel].store(-1, std::memory_order_relaxed);
        }
    }
}

void FluidSynthRenderer::choosePresetsDeferringPercussion() {
    constexpr int PercussionBank = 128;
    for (int channel = 0; channel < Channels; ++channel) {
        int font = 0;
        int bank = 0;
        int program = 0;
        fluid_synth_get_program(m_synth, channel, &font, &bank, &program);
        if (bank == PercussionBank) {
            m_deferredProgram[channel].store(program, std::memory_order_relaxed);
        } else {
            fluid_synth_program_change(m_synth, channel, program);
        }
    }
}

void FluidSynthRenderer::chooseDeferredPreset(int channel) noexcept {
    // The bank is the channel's own (a drum channel's is the percussion bank), as at the reset.
    const int program = m_deferredProgram[channel].exchange(-1, std::memory_order_relaxed);
    fluid_synth_program_change(m_synth, channel, program);
}

void FluidSynthRenderer::play(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.empty()) {
        return;
    }
    const std::uint8_t status = bytes[0];
    const int channel = MidiStatus::channelOf(status);
    const int data1 = bytes.size() > 1 ? bytes[1] : 0;
    const int data2 = bytes.size() > 2 ? bytes[2] : 0;
    switch (MidiStatus::kindOf(status)) {
        case MidiStatus::NoteOff:
            fluid_synth_noteoff(m_synth, channel, data1);
            break;
        case MidiStatus::NoteOn:
            if (data2 > 0 && m_deferredProgram[channel].load(std::memory_order_relaxed) >= 0) {
                chooseDeferredPreset(channel);
            }
            fluid_synth_noteon(m_synth, channel, data1, data2);  // velocity 0 releases
            break;
        case MidiStatus::PolyPressure:
            fluid_synth_key_pressure(m_synth, channel, data1, data2);
            break;
        case MidiStatus::ControlChange:
            fluid_synth_cc(m_synth, channel, data1, data2);
            break;
        case MidiStatus::ProgramChange:
            m_deferredProgram[channel].store(-1, std::memory_order_relaxed);
            fluid_synth_program_change(m_synth, channel, data1);
            break;
        case MidiStatus::ChannelPressure:
            fluid_synth_channel_pressure(m_synth, channel, data1);
            break;
        case MidiStatus::PitchBend:
            fluid_synth_pitch_bend(m_synth, channel, data1 | (data2 << 7));
            break;
        case MidiStatus::SystemReset:
            for (auto& deferred : m_deferredProgram) {  // every channel chooses its preset anew
                deferred.store(-1, std::memory_order_relaxed);
            }
            fluid_synth_system_reset(m_synth);
            break;
        default:
            break;  // clock, time code and sensing mean nothing to a synthesizer
    }
}

void FluidSynthRenderer::silence() noexcept {
    fluid_synth_all_sounds_off(m_synth, -1);
}

void FluidSynthRenderer::render(float* left, float* right, int frames) noexcept {
    write(left, right, 0, frames);
}

void FluidSynthRenderer::renderCycle(std::span<const SynthesizerEvent> events, float* left,
                                     float* right, int frames) noexcept {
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
            playExclusive({event.exclusive, event.exclusiveSize});
        } else {
            play({event.bytes.data(), std::min<std::size_t>(event.size, event.bytes.size())});
        }
    }
    write(left, right, done, frames - done);
}

void FluidSynthRenderer::write(float* left, float* right, int from, int frames) noexcept {
    if (frames <= 0) {
        return;
    }
    fluid_synth_write_float(m_synth, frames, left, from, 1, right, from, 1);
    m_rendered += static_cast<std::uint64_t>(frames);
}

int FluidSynthRenderer::program(int channel) const {
    if (channel >= 0 && channel < Channels) {
        if (const int deferred = m_deferredProgram[channel].load(std::memory_order_relaxed);
            deferred >= 0) {
            return deferred;
        }
    }
    fluid_preset_t* preset = fluid_synth_get_channel_preset(m_synth, channel);
    return preset ? fluid_preset_get_num(preset) : -1;
}
