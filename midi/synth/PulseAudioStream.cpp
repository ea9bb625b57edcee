/*
 * Plays a FluidSynth synthesizer to a PulseAudio server from a thread of its own. The constructor
 * opens the stream and starts the thread, which renders a period, writes it and repeats until it
 * is told to stop or a write fails. A failed open leaves a message in m_error and no thread; a
 * failed write ends the loop and is reported through the lost callback, on that thread.
 */
#include "PulseAudioStream.h"

#include <fluidsynth.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

PulseAudioStream::PulseAudioStream(fluid_synth_t* synth, int sampleRate, int periodSize,
                                   int periods, Lost lost)
    : m_synth(synth), m_periodSize(periodSize), m_lost(std::move(lost)) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(sampleRate);
    spec.channels = 2;
    // Bytes in one period of stereo floats: 64 frames make 64 * 2 * 4 = 512 bytes, and with 16
    // periods the target length below is 8192 bytes.
    const auto period =
        static_cast<std::uint32_t>(static_cast<std::size_t>(periodSize) * 2 * sizeof(float));
    pa_buffer_attr buffer{};
    // The largest unsigned value leaves a field to the server; only the target length and the
    // smallest request are chosen here.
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
    // Started last, since the thread uses the stream and the other members at once.
    m_thread = std::thread([this] { play(); });
}

// The thread is joined before the stream is freed, as it may be inside a write. It looks at m_stop
// only between periods and after asking for the server's name, so this can wait for either. The
// lost callback must not destroy the stream, because that would have the thread join itself.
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
    // Asked here, not where the stream opens: the window does not wait for it.
    const QString server = askServerName();
    std::vector<float> frames(static_cast<std::size_t>(m_periodSize) * 2);
    while (!m_stop.load(std::memory_order_relaxed)) {
        // Both channels share one buffer, left from index 0 and right from index 1, each in steps
        // of 2: L0 R0 L1 R1.
        fluid_synth_write_float(m_synth, m_periodSize, frames.data(), 0, 2, frames.data(), 1, 2);
        int error = 0;
        // Blocks while the server's buffer is full, which is what paces the loop.
        if (pa_simple_write(m_stream, frames.data(), frames.size() * sizeof(float), &error) < 0) {
            // The server went away: the synthesizer is silent from now on, and says so.
            if (!m_stop.load(std::memory_order_relaxed) && m_lost) {
                m_lost(server + QStringLiteral(" stopped"));
            }
            break;
        }
    }
}

QString PulseAudioStream::askServerName() {
    QString name = QStringLiteral("the PulseAudio server");
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Velmoro");
    // Within a bound: a server that does not answer keeps the plain name.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Runs one round of the main loop, waiting at most 50000 microseconds, so that the deadline is
    // looked at again about every 50 ms even when nothing arrives.
    const auto iterate = [&] {
        return std::chrono::steady_clock::now() < deadline &&
               pa_mainloop_prepare(loop, 50000) >= 0 && pa_mainloop_poll(loop) >= 0 &&
               pa_mainloop_dispatch(loop) >= 0;
    };
    struct Answer {
        bool given = false;
        bool pipewire = false;
    } answer;
    // Without autospawn, asking for a name never starts a server.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (pa_context_get_state(context) != PA_CONTEXT_READY &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && iterate()) {
        }
        if (pa_context_get_state(context) == PA_CONTEXT_READY) {
            pa_operation* asked = pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* answer = static_cast<Answer*>(data);
                    answer->given = true;
                    // PipeWire's service calls itself "PulseAudio (on PipeWire 0.3.65)".
                    answer->pipewire =
                        info && info->server_name && std::strstr(info->server_name, "PipeWire");
                },
                &answer);
            // The callback runs inside iterate(), on this thread, so the answer needs no lock. The
            // loop also ends if the operation is cancelled or time runs out.
            while (asked && !answer.given &&
                   pa_operation_get_state(asked) == PA_OPERATION_RUNNING && iterate()) {
            }
            if (asked) {
                pa_operation_unref(asked);
            }
        }
        // Done while answer is still in scope, so that a late reply cannot write to it afterwards.
        pa_context_disconnect(context);
    }
    pa_context_unref(context);
    pa_mainloop_free(loop);
    if (answer.pipewire) {
        name = QStringLiteral("PipeWire's sound service");
    }
    return name;
}
