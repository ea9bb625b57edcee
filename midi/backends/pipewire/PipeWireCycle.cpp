#include "PipeWireCycle.h"

#include "PipeWireControl.h"
#include "backends/MidiBackend.h"
#include "thru/DeviceThru.h"

#include <pipewire/filter.h>
#include <spa/control/control.h>
#include <spa/node/io.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

namespace {

// A control in a sequence: its offset and type, the header of its value, then the value's bytes
// padded to eight.
constexpr std::size_t ControlHeader = 16;
constexpr std::size_t SequenceHeader = 16;
constexpr std::size_t UmpPacketControl = ControlHeader + 8;  // a packet of one or two words
constexpr std::size_t ExclusiveBytesPerPacket = 6;

constexpr std::size_t padded(std::size_t size) {
    return (size + 7) & ~std::size_t{7};
}

// The packets a whole event takes in UMP: one for a short message, a system exclusive six data
// bytes a packet (one for an empty one).
std::size_t umpPackets(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != 0xF0) {
        return 1;
    }
    const std::size_t data = bytes.size() >= 2 ? bytes.size() - 2 : 0;
    return std::max<std::size_t>(1, (data + ExclusiveBytesPerPacket - 1) / ExclusiveBytesPerPacket);
}

spa_data* firstData(pw_buffer* buffer) {
    if (!buffer || !buffer->buffer || buffer->buffer->n_datas < 1) {
        return nullptr;
    }
    spa_data* data = &buffer->buffer->datas[0];
    return data->data && data->chunk ? data : nullptr;
}

/// Hands what the decoder puts together on, at the offset of its control.
template <typename Take>
struct DecodedEvents {
    Take& take;
    std::uint32_t offset;
    MidiInputSink* sink;
    void event(std::span<const std::uint8_t> bytes) { take(offset, bytes); }
    void exclusiveTooLarge() { sink->exclusiveTooLarge(); }
};

// The largest system exclusive a buffer of size bytes takes in one sequence.
std::size_t exclusiveLimitOf(std::size_t size, PipeWireMidiFormat format) {
    if (size <= SequenceHeader + ControlHeader) {
        return 0;
    }
    const std::size_t body = size - SequenceHeader;
    const std::size_t limit = format == PipeWireMidiFormat::Ump
                                  ? body / UmpPacketControl * ExclusiveBytesPerPacket + 2
                                  : (body - ControlHeader) & ~std::size_t{7};
    return std::min(limit, DefaultMaxExclusiveSize);
}

}  // namespace

PipeWireCycle::OutputSequence::OutputSequence(PipeWireOutputRoute* route, pw_buffer* buffer)
    : m_route(route), m_buffer(buffer) {
    spa_data* data = firstData(buffer);
    if (!data) {
        if (buffer) {
            pw_filter_queue_buffer(route->port, buffer);
        }
        m_buffer = nullptr;
        return;
    }
    m_size = data->maxsize;
    m_exclusiveLimit = exclusiveLimitOf(m_size, route->format);
    spa_pod_builder_init(&m_builder, data->data, data->maxsize);
    spa_pod_builder_push_sequence(&m_builder, &m_frame, 0);
}

std::size_t PipeWireCycle::OutputSequence::room() const {
    return m_builder.state.offset < m_size ? m_size - m_builder.state.offset : 0;
}

bool PipeWireCycle::OutputSequence::write(std::uint32_t offset,
                                          std::span<const std::uint8_t> bytes) noexcept {
    if (!m_buffer || bytes.empty()) {
        return false;
    }
    if (m_route->format == PipeWireMidiFormat::Bytes) {
        if (room() < ControlHeader + padded(bytes.size())) {
            return false;
        }
        spa_pod_builder_control(&m_builder, offset, SPA_CONTROL_Midi);
        spa_pod_builder_bytes(&m_builder, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return true;
    }
    if (room() < umpPackets(bytes) * UmpPacketControl) {
        return false;
    }
    m_route->encoder.reset();  // each event stands alone
    return m_route->encoder.encode(bytes, [&](std::span<const std::uint32_t> packet) {
        spa_pod_builder_control(&m_builder, offset, PipeWireControl::Ump);
        spa_pod_builder_bytes(&m_builder, packet.data(),
                              static_cast<std::uint32_t>(packet.size_bytes()));
        return true;
    });
}

void PipeWireCycle::OutputSequence::finish() {
    if (!m_buffer) {
        return;
    }
    spa_pod_builder_pop(&m_builder, &m_frame);
    spa_data* data = firstData(m_buffer);
    data->chunk->offset = 0;
    data->chunk->size = std::min(m_builder.state.offset, m_size);
    data->chunk->stride = 1;
    data->chunk->flags = 0;
    pw_filter_queue_buffer(m_route->port, m_buffer);
    m_buffer = nullptr;
}

void PipeWireCycle::process(void* self, spa_io_position* position) {
    auto* cycle = static_cast<PipeWireCycle*>(self);
    cycle->m_cycles.fetch_add(1, std::memory_order_seq_cst);
    cycle->run(position);
    cycle->m_cycles.fetch_add(1, std::memory_order_seq_cst);
}

void PipeWireCycle::run(spa_io_position* position) {
    PipeWireInputRoute* input = m_input.load(std::memory_order_seq_cst);
    PipeWireOutputRoute* output = m_output.load(std::memory_order_seq_cst);
    PipeWireSynthRoute* synth = m_synth.load(std::memory_order_seq_cst);
    const CycleGap missed = noticeMissedQuanta(position, input != nullptr);
    if (input != m_lastInput) {
        m_lastInput = input;  // a new input holds nothing back yet
        if (input) {
            m_thru.follow(input->sink, input->thru);
            input->decoder.reset();
        }
    }
    if (input) {
        m_thru.releaseHold();  // before the ring: the held messages' sends are in it
    }
    std::uint64_t refused = 0;
    OutputSequence out(output, output ? pw_filter_dequeue_buffer(output->port) : nullptr);
    if (out) {
        output->maxExclusiveSize.store(out.maxExclusiveSize(), std::memory_order_relaxed);
        refused = writeSends(output, out);
    }
    const bool thruHere = out && !output->closing.load(std::memory_order_acquire);
    ThruOutput* target = thruHere ? &out : nullptr;
    // With no MIDI output, what thru passes goes to the synthesizer, once it plays.
    SynthesizerThru synthThru(synth);
    if (synth) {
        synth->takeSends();  // before thru, at the start of the quantum
        if (!output && synth->ready) {
            target = &synthThru;
        }
    }
    const std::uint32_t arrived = input ? passOn(input, target) : 0;
    if (input && input->thru && missed.cycles > 0) {
        input->thru->missed(missed.cycles, missed.microseconds,
                            arrived > 0 && m_arrivedLastQuantum > 0);
    }
    m_arrivedLastQuantum = arrived;
    out.finish();
    if (synth) {
        renderSynthesizer(synth,
                          position ? static_cast<std::uint32_t>(position->clock.duration) : 0);
    }
    if (refused > 0) {
        output->sends.lost(refused);
    }
}

// The driver's position moves by a quantum's length from one quantum to the next; where it moved
// further while the driver kept time, the graph ran quanta without us. When the whole graph stood
// still (the server was stopped), the driver runs the quanta it owes back to back once it goes
// on, each long after its time: those gaps are the server's, and none is counted. A change of
// driver starts the count afresh.
CycleGap PipeWireCycle::noticeMissedQuanta(const spa_io_position* position, bool inputOpen) {
    if (!position) {
        return {};
    }
    const spa_io_clock& clock = position->clock;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowNsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                                  static_cast<std::uint64_t>(now.tv_nsec);
    const bool onTime = startedOnTime(nowNsec / 1000, clock.nsec / 1000,
                                      static_cast<std::uint32_t>(clock.duration), clock.rate.denom);
    const bool lastOnTime = std::exchange(m_startedOnTime, onTime);
    CycleGap missed;
    if (m_sawQuantum && inputOpen && onTime && lastOnTime && clock.id == m_lastClock &&
        clock.position >= m_lastPosition && clock.nsec >= m_lastNsec) {
        const std::uint64_t gap = clock.position - m_lastPosition;
        missed = missedCycles(static_cast<std::uint32_t>(std::min<std::uint64_t>(gap, 1u << 30)),
                              (clock.nsec - m_lastNsec) / 1000,
                              static_cast<std::uint32_t>(m_lastDuration), clock.rate.denom);
    }
    m_lastClock = clock.id;
    m_lastPosition = clock.position;
    m_lastDuration = clock.duration;
    m_lastNsec = clock.nsec;
    m_sawQuantum = true;
    return missed;
}

// The window's sends go first, at the start of the quantum: they were made before anything of
// it arrived. What the buffer has no room for waits in the ring for the next quantum; a system
// exclusive no buffer of the port takes is dropped and counted. Returns how many were refused.
std::uint64_t PipeWireCycle::writeSends(PipeWireOutputRoute* output, OutputSequence& out) const {
    MessageRing& ring = *output->sends.ring;
    std::uint64_t refused = 0;
    while (!ring.empty()) {
        const std::size_t length = ring.frontExclusiveSize();
        if (length == 0) {
            if (!out.write(0, ring.front().wire())) {
                break;
            }
        } else if (length > out.maxExclusiveSize()) {
            ++refused;
        } else {
            const std::span<std::uint8_t> whole(output->exclusiveCopy.data(), length);
            ring.copyFrontExclusive(whole);
            if (!out.write(0, whole)) {
                break;
            }
        }
        ring.pop();
    }
    return refused;
}

void PipeWireCycle::renderSynthesizer(PipeWireSynthRoute* synth, std::uint32_t frames) {
    auto* left = static_cast<float*>(pw_filter_get_dsp_buffer(synth->left, frames));
    auto* right = static_cast<float*>(pw_filter_get_dsp_buffer(synth->right, frames));
    if (!left || !right || frames == 0) {
        return;
    }
    if (!synth->ready || !synth->engine->renderCycle({synth->events.data(), synth->eventCount},
                                                     left, right, static_cast<int>(frames))) {
        std::fill_n(left, frames, 0.0f);
        std::fill_n(right, frames, 0.0f);
    }
    synth->eventCount = 0;
}

// Every event of the input goes to the input port's queue; when the output is ours too, what the
// thru rules pass also goes out here, at the offset it came in. Returns how many came.
std::uint32_t PipeWireCycle::passOn(PipeWireInputRoute* input, ThruOutput* target) {
    pw_buffer* buffer = pw_filter_dequeue_buffer(input->port);
    spa_data* data = firstData(buffer);
    std::uint32_t arrived = 0;
    auto take = [&](std::uint32_t offset, std::span<const std::uint8_t> bytes) {
        ++arrived;
        m_thru.arrived({bytes, offset}, target);
    };
    if (data) {
        void* pod =
            spa_pod_from_data(data->data, data->maxsize, data->chunk->offset, data->chunk->size);
        if (pod && spa_pod_is_sequence(static_cast<spa_pod*>(pod))) {
            auto* sequence = static_cast<spa_pod_sequence*>(pod);
            spa_pod_control* control = nullptr;
            SPA_POD_SEQUENCE_FOREACH(sequence, control) {
                const auto* body = static_cast<const std::uint8_t*>(SPA_POD_BODY(&control->value));
                const std::uint32_t size = SPA_POD_BODY_SIZE(&control->value);
                if (control->type == SPA_CONTROL_Midi) {
                    take(control->offset, {body, size});
                } else if (control->type == PipeWireControl::Ump) {
                    DecodedEvents<decltype(take)> events{take, control->offset, input->sink};
                    input->decoder.decode({reinterpret_cast<const std::uint32_t*>(body), size / 4},
                                          events);
                }
            }
        }
    }
    if (buffer) {
        pw_filter_queue_buffer(input->port, buffer);
    }
    m_thru.cycleEnded();
    return arrived;
}
