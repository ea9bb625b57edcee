#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <thread>

#include <fluidsynth/types.h>

struct pa_simple;

/// The synthesizer's sound as a PulseAudio playback stream (PipeWire's PulseAudio service takes
/// it too) named for the program: the mixer, the patchbay and the volume control show
/// "Velmoro". A thread of its own renders a period at a time and writes it, as FluidSynth's own
/// driver does.
class PulseAudioStream {
public:
    /// Called once, on the stream's thread, when the server stops taking the sound; the reason
    /// names it ("PipeWire's sound service stopped").
    using Lost = std::function<void(const QString& reason)>;

    PulseAudioStream(fluid_synth_t* synth, int sampleRate, int periodSize, int periods, Lost lost);
    ~PulseAudioStream();
    PulseAudioStream(const PulseAudioStream&) = delete;
    PulseAudioStream& operator=(const PulseAudioStream&) = delete;

    bool isOpen() const { return m_stream != nullptr; }
    /// Why it did not open.
    QString error() const { return m_error; }

private:
    void play();
    /// The server as the program's words name it, asked on a connection of its own.
    static QString askServerName();

    fluid_synth_t* m_synth;
    int m_periodSize;
    Lost m_lost;
    pa_simple* m_stream = nullptr;
    QString m_error;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
