#include "PipeWireCycle.h"

#include "PipeWireControl.h"
#include "backends/MidiBackend.h"
#include "backends/jack/JackSendRing.h"
#include "message/InputEventKind.h"

#include <pipewire/filter.h>
#include <spa/control/control.h>
#include <spa/node/io.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <array>

using JackSendRing::ExclusiveRecord;
using JackSendRing::Record;
using JackSendRing::RecordSize;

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

/// Hands what the decoder puts together to passOnEvent(), at the offset of its control.
template <typename Take>
struct DecodedEvents {
    Take& take;
    std::uint32_t offset;
    MidiInputSink* sink;
    void event(std::span<const std::uint8_t> bytes) { take(offset, bytes); }
    void exclusiveTooLarge() { sink->exclusiveTooLarge(); }
};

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
    spa_pod_builder_init(&m_builder, data->data, data->maxsize);
    spa_pod_builder_push_sequence(&m_builder, &m_frame, 0);
}

std::size_t PipeWireCycle::OutputSequence::room() const {
    return m_builder.state.offset < m_size ? m_size - m_builder.state.offset : 0;
}

std::size_t PipeWireCycle::OutputSequence::exclusiveLimit() const {
    if (m_size <= SequenceHeader + ControlHeader) {
        return 0;
    }
    const std::size_t body = m_size - SequenceHeader;
    if (m_route->format == PipeWireMidiFormat::Ump) {
        return body / UmpPacketControl * ExclusiveBytesPerPacket + 2;
    }
    return (body - ControlHeader) & ~std::size_t{7};
}

bool PipeWireCycle::OutputSequence::write(std::uint32_t offset,
                                          std::span<const std::uint8_t> bytes) {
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
    const CycleGap missed = noticeMissedQuanta(position, input != nullptr);
    if (input != m_lastInput) {
        m_lastInput = input;  // a new input holds nothing back yet
        m_hold.reset();
        if (input) {
            input->decoder.reset();
        }
    }
    if (input && input->thru) {
        m_hold.released(*input->thru);  // before the ring: the held messages' sends are in it
    }
    std::uint64_t refused = 0;
    OutputSequence out(output, output ? pw_filter_dequeue_buffer(output->port) : nullptr);
    if (out) {
        m_outputExclusiveLimit = out.exclusiveLimit();
        output->maxExclusiveSize.store(m_outputExclusiveLimit, std::memory_order_relaxed);
        refused = writeSends(output, out);
    }
    const bool thruHere = out && !output->closing.load(std::memory_order_acquire);
    const std::uint32_t arrived = input ? passOn(input, thruHere ? &out : nullptr) : 0;
    if (input && input->thru && missed.cycles > 0) {
        input->thru->missed(missed.cycles, missed.microseconds,
                            arrived > 0 && m_arrivedLastQuantum > 0);
    }
    m_arrivedLastQuantum = arrived;
    out.finish();
    if (refused > 0) {
        if (MidiOutputLossSink* sink = output->lossSink.load(std::memory_order_acquire)) {
            sink->lost(refused);
        }
    }
}

// The driver's position moves by a quantum's length from one quantum to the next; where it moved
// further, the graph ran quanta without us. When the whole graph stood still (the server was
// stopped), its position did not move, and nothing passed anyone by: then nothing is counted,
// however long it was. A change of driver starts the count afresh.
CycleGap PipeWireCycle::noticeMissedQuanta(const spa_io_position* position, bool inputOpen) {
    if (!position) {
        return {};
    }
    const spa_io_clock& clock = position->clock;
    CycleGap missed;
    if (m_sawQuantum && inputOpen && clock.id == m_lastClock && clock.position >= m_lastPosition &&
        clock.nsec >= m_lastNsec) {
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
    jack_ringbuffer_t* ring = output->ring;
    std::uint64_t refused = 0;
    Record record;
    std::array<std::uint8_t, 3> shortBytes{};
    while (jack_ringbuffer_read_space(ring) >= RecordSize) {
        jack_ringbuffer_peek(ring, reinterpret_cast<char*>(record.data()), RecordSize);
        if (record[0] != ExclusiveRecord) {
            const std::size_t size = std::min<std::size_t>(record[0], shortBytes.size());
            std::copy_n(record.begin() + 1, size, shortBytes.begin());
            if (!out.write(0, {shortBytes.data(), size})) {
                break;
            }
            jack_ringbuffer_read_advance(ring, RecordSize);
            continue;
        }
        const std::size_t length = JackSendRing::exclusiveLength(record);
        if (jack_ringbuffer_read_space(ring) < RecordSize + length) {
            break;  // its bytes are still being written
        }
        if (length > m_outputExclusiveLimit) {
            jack_ringbuffer_read_advance(ring, RecordSize + length);
            ++refused;
            continue;
        }
        // The bytes may wrap around the ring's end: they are written as they lie.
        jack_ringbuffer_data_t parts[2];
        jack_ringbuffer_get_read_vector(ring, parts);
        std::size_t skip = RecordSize;
        std::array<std::span<const std::uint8_t>, 2> pieces;
        std::size_t left = length;
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t from = std::min(skip, parts[i].len);
            skip -= from;
            const std::size_t take = std::min(left, parts[i].len - from);
            pieces[i] = {reinterpret_cast<const std::uint8_t*>(parts[i].buf) + from, take};
            left -= take;
        }
        bool written = false;
        if (pieces[1].empty()) {
            written = out.write(0, pieces[0]);
        } else {
            // Rare: a system exclusive across the ring's end goes out of a copy.
            auto& whole = output->exclusiveCopy;
            std::copy(pieces[0].begin(), pieces[0].end(), whole.begin());
            std::copy(pieces[1].begin(), pieces[1].end(), whole.begin() + pieces[0].size());
            written = out.write(0, {whole.data(), length});
        }
        if (!written) {
            break;
        }
        jack_ringbuffer_read_advance(ring, RecordSize + length);
    }
    return refused;
}

// Every event of the input goes to the input port's queue; when the output is ours too, what the
// thru rules pass also goes out here, at the offset it came in. Returns how many came.
std::uint32_t PipeWireCycle::passOn(PipeWireInputRoute* input, OutputSequence* target) {
    spa_data* data = nullptr;
    pw_buffer* buffer = pw_filter_dequeue_buffer(input->port);
    data = firstData(buffer);
    std::uint32_t arrived = 0;
    DeviceThru* thru = input->thru;
    ThruRules rules;
    if (thru) {
        rules = thru->rules();
        if (!rules.enabled || !thru->receiving()) {
            target = nullptr;
        }
    }
    auto take = [&](std::uint32_t offset, std::span<const std::uint8_t> bytes) {
        ++arrived;
        if (!thru) {
            input->sink->received(bytes);
            return;
        }
        passOnEvent(offset, bytes, *input, target, rules);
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
    if (thru) {
        thru->cycleEnded();
    }
    return arrived;
}

// What the window thread passes on itself holds back what follows (ThruHold).
void PipeWireCycle::passOnEvent(std::uint32_t offset, std::span<const std::uint8_t> bytes,
                                PipeWireInputRoute& input, OutputSequence* target,
                                const ThruRules& rules) {
    const InputEventKind kind = classifyInputEvent(bytes);
    if (kind == InputEventKind::SystemExclusive) {
        if (target && !m_hold.holding()) {
            if (bytes.size() > m_outputExclusiveLimit) {
                input.sink->exclusiveTooLarge();
                return;
            }
            if (target->write(offset, bytes)) {
                return;
            }
        }
        m_hold.holdFor(input.sink->receivedExclusive(bytes));
        return;
    }
    if (kind != InputEventKind::ShortMessage) {
        input.sink->received(bytes);  // the port counts it and drops it
        return;
    }
    if (!target || m_hold.holding()) {
        m_hold.leaveToWindow(*input.thru, bytes);
        return;
    }
    m_hold.applyRules(*input.thru, bytes, rules, [&] { return target->write(offset, bytes); });
}
