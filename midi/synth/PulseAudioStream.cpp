#include "PulseAudioStream.h"

#include <fluidsynth.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstddef>
#include <cstdint>
#include <vector>

PulseAudioStream::PulseAudioStream(fluid_synth_t* synth, int sampleRate, int periodSize,
                                   int periods)
    : m_synth(synth), m_periodSize(periodSize) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(sampleRate);
    spec.channels = 2;
    const auto period =
        static_cast<std::uint32_t>(static_cast<std::size_t>(periodSize) * 2 * sizeof(float));
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    buffer.tlength = period * static_cast<std::uint32_t>(periods);
    buffer.prebuf = static_cast<std::uint32_t>(-1);
    buffer.minreq = period;
    buffer.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    m_stream = pa_simple_new(nullptr, "Velmoro", PA_STREAM_PLAYBACK, nullptr, "Velmoro", &spec,
                             nullptr, &buffer, &error);
    if (!m_stream) {
        m_error = QString::fromUtf8(pa_strerror(error));
        return;
    }
    m_thread = std::thread([this] { play(); });
}

PulseAudioStream::~PulseAudioStream() {
    m_stop.store(true, std::memory_order_relaxed);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_stream) {
        pa_simple_free(m_stream);
    }
}

void PulseAudioStream::play() {
    std::vector<float> frames(static_cast<std::size_t>(m_periodSize) * 2);
    while (!m_stop.load(std::memory_order_relaxed)) {
        fluid_synth_write_float(m_synth, m_periodSize, frames.data(), 0, 2, frames.data(), 1, 2);
        int error = 0;
        if (pa_simple_write(m_stream, frames.data(), frames.size() * sizeof(float), &error) < 0) {
            break;  // the server went away: the synthesizer goes silent
        }
    }
}
