#pragma once

#include <QString>

#include <atomic>
#include <thread>

#include <fluidsynth/types.h>

struct pa_simple;

/// The synthesizer's sound as a PulseAudio playback stream (PipeWire's PulseAudio service takes
/// it too) named for the program: the mixer, the patchbay and the volume control show
/// "Velmoro". A thread of its own renders a period at a time and writes it, as FluidSynth's own
/// driver does.
class PulseAudioStream {
public:
    PulseAudioStream(fluid_synth_t* synth, int sampleRate, int periodSize, int periods);
    ~PulseAudioStream();
    PulseAudioStream(const PulseAudioStream&) = delete;
    PulseAudioStream& operator=(const PulseAudioStream&) = delete;

    bool isOpen() const { return m_stream != nullptr; }
    /// Why it did not open.
    QString error() const { return m_error; }

private:
    void play();

    fluid_synth_t* m_synth;
    int m_periodSize;
    pa_simple* m_stream = nullptr;
    QString m_error;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
