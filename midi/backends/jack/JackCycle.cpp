#include "JackCycle.h"

#include "JackRoutes.h"
#include "JackSendRing.h"
#include "backends/MidiBackend.h"
#include "message/InputEventKind.h"
#include "thru/DeviceThru.h"

#include <jack/ringbuffer.h>

#include <algorithm>
#include <span>
#include <utility>

using JackSendRing::ExclusiveRecord;
using JackSendRing::Record;
using JackSendRing::RecordSize;

namespace {

// Writes the system exclusive whose record heads the ring into the port's buffer, at the start
// of the cycle. One that no cycle's buffer takes is dropped and counted as refused. Returns
// false when it must wait for the next cycle: the buffer has no room left for it in this one,
// or the sender has not finished writing it.
bool writeExclusive(jack_ringbuffer_t* ring, void* buffer, const Record& record, std::size_t limit,
                    std::uint64_t* refused) {
    const std::size_t length = JackSendRing::exclusiveLength(record);
    if (jack_ringbuffer_read_space(ring) < RecordSize + length) {
        return false;
    }
    if (length > limit) {
        jack_ringbuffer_read_advance(ring, RecordSize + length);
        ++*refused;
        return true;
    }
    if (jack_midi_max_event_size(buffer) < length) {
        return false;
    }
    jack_midi_data_t* place = jack_midi_event_reserve(buffer, 0, length);
    jack_ringbuffer_read_advance(ring, RecordSize);
    if (!place) {
        jack_ringbuffer_read_advance(ring, length);
        ++*refused;
        return true;
    }
    jack_ringbuffer_read(ring, reinterpret_cast<char*>(place), length);
    return true;
}

// Takes the system exclusive whose record heads the synthesizer's ring into this cycle's events.
// One larger than the cycle's room for them is dropped and counted lost. Returns false when it
// must wait for the next cycle: the room left is too small, or its bytes are still being written.
bool takeSynthesizerExclusive(JackSynthRoute* synth, const Record& record) {
    const std::size_t length = JackSendRing::exclusiveLength(record);
    if (jack_ringbuffer_read_space(synth->ring) < RecordSize + length) {
        return false;
    }
    if (length > synth->exclusiveBytes.size()) {
        jack_ringbuffer_read_advance(synth->ring, RecordSize + length);
        if (MidiOutputLossSink* sink = synth->lossSink.load(std::memory_order_acquire)) {
            sink->lost(1);
        }
        return true;
    }
    if (length > synth->exclusiveBytes.size() - synth->exclusiveUsed) {
        return false;
    }
    std::uint8_t* place = synth->exclusiveBytes.data() + synth->exclusiveUsed;
    jack_ringbuffer_read_advance(synth->ring, RecordSize);
    jack_ringbuffer_read(synth->ring, reinterpret_cast<char*>(place), length);
    synth->exclusiveUsed += length;
    return synth->addExclusive(0, {place, length});
}

}  // namespace

JackCycle::JackCycle(jack_client_t* handle)
    : m_handle(handle), m_sampleRate(jack_get_sample_rate(handle)) {}

int JackCycle::process(jack_nframes_t frames, void* self) {
    auto* cycle = static_cast<JackCycle*>(self);
    cycle->m_cycles.fetch_add(1, std::memory_order_seq_cst);
    cycle->run(frames);
    cycle->m_cycles.fetch_add(1, std::memory_order_seq_cst);
    return 0;
}

void JackCycle::run(jack_nframes_t frames) {
    Cycle cycle;
    cycle.frames = frames;
    cycle.input = m_input.load(std::memory_order_seq_cst);
    cycle.output = m_output.load(std::memory_order_seq_cst);
    cycle.synth = m_synth.load(std::memory_order_seq_cst);
    const Times times = readTimes();
    const CycleGap missed = noticeMissedCycles(frames, times, cycle.input != nullptr);
    followInput(cycle.input);
    // With no MIDI output, what thru passes goes to the synthesizer, once it plays.
    cycle.synthThru = cycle.output ? nullptr : cycle.synth;
    prepareOutput(cycle);
    releaseHold(cycle.input);
    const std::uint64_t refused = cycle.output ? writeSends(cycle) : 0;
    if (cycle.synth) {
        takeSynthesizerSends(cycle.synth);
        if (!cycle.synth->ready) {
            cycle.synthThru = nullptr;  // the window passes it on: its sends wait in the ring
        }
    }
    const std::uint32_t arrived = cycle.input ? passOn(cycle) : 0;
    if (cycle.input && cycle.input->thru && missed.cycles > 0) {
        cycle.input->thru->missed(missed.cycles, missed.microseconds,
                                  arrived > 0 && m_arrivedLastCycle > 0);
    }
    m_arrivedLastCycle = arrived;
    if (cycle.output) {
        cycle.output->holdsEvents.store(jack_midi_get_event_count(cycle.outputBuffer) > 0,
                                        std::memory_order_release);
    }
    if (cycle.synth) {
        renderSynthesizer(frames, cycle.synth);
    }
    reportRefused(cycle.output, refused);
    finish(times);
}

JackCycle::Times JackCycle::readTimes() const {
    Times times;
    float period = 0;
    times.timed =
        jack_get_cycle_times(m_handle, &times.frame, &times.start, &times.deadline, &period) == 0;
    if (!times.timed) {
        times.frame = jack_last_frame_time(m_handle);
        times.start = jack_get_time();
    }
    return times;
}

// A gap in the frame time, which the clock confirms, is cycles in which we did not run: what
// arrived then may be gone. So may be what we passed on in a cycle we finished after its
// deadline: that cycle counts too, after the gap it made or alone.
CycleGap JackCycle::noticeMissedCycles(jack_nframes_t frames, const Times& times, bool inputOpen) {
    const bool finishedLate = std::exchange(m_finishedLate, false);
    CycleGap missed;
    if (m_sawCycle && inputOpen) {
        const jack_nframes_t frameGap = times.frame - m_lastFrame;
        missed = missedCycles(frameGap, times.start - m_lastCycleStart, frames, m_sampleRate);
        if (finishedLate && (missed.cycles > 0 || frameGap == frames)) {
            ++missed.cycles;
            missed.microseconds +=
                std::uint64_t{frames} * 1000000 / std::max<jack_nframes_t>(m_sampleRate, 1);
        }
    }
    m_lastFrame = times.frame;
    m_lastCycleStart = times.start;
    m_sawCycle = true;
    return missed;
}

// A new input holds nothing back yet.
void JackCycle::followInput(JackInputRoute* input) {
    if (input != m_lastInput) {
        m_lastInput = input;
        m_hold.reset();
    }
}

// The output's buffer is cleared in every cycle; while a new connection settles nothing is
// written to it, and what is sent meanwhile waits in the ring, in order.
void JackCycle::prepareOutput(Cycle& cycle) {
    if (!cycle.output) {
        return;
    }
    cycle.outputBuffer = jack_port_get_buffer(cycle.output->port, cycle.frames);
    jack_midi_clear_buffer(cycle.outputBuffer);
    m_outputEventLimit = jack_midi_max_event_size(cycle.outputBuffer);
    cycle.output->maxEventSize.store(m_outputEventLimit, std::memory_order_relaxed);
    if (cycle.output->settlingCycles > 0) {
        --cycle.output->settlingCycles;
        cycle.output->holdsEvents.store(false, std::memory_order_release);
        cycle.output = nullptr;
        cycle.outputBuffer = nullptr;
        return;
    }
    if (!cycle.output->closing.load(std::memory_order_acquire)) {
        cycle.thruBuffer = cycle.outputBuffer;
    }
}

// The window thread publishes how far it got after sending what that took, so this is read
// before the ring: once held messages are handled, their sends are in the ring.
void JackCycle::releaseHold(const JackInputRoute* input) {
    if (input && input->thru) {
        m_hold.released(*input->thru);
    }
}

// Sends from the window thread go first, at the start of the cycle: they were made before
// anything of this cycle arrived. What the port's buffer has no room for in this cycle waits in
// the ring for the next. Returns how many the buffer refused.
std::uint64_t JackCycle::writeSends(const Cycle& cycle) const {
    jack_ringbuffer_t* ring = cycle.output->ring;
    std::uint64_t refused = 0;
    Record record;
    while (jack_ringbuffer_read_space(ring) >= RecordSize) {
        jack_ringbuffer_peek(ring, reinterpret_cast<char*>(record.data()), RecordSize);
        if (record[0] == ExclusiveRecord) {
            if (!writeExclusive(ring, cycle.outputBuffer, record, m_outputEventLimit, &refused)) {
                break;
            }
            continue;
        }
        if (jack_midi_max_event_size(cycle.outputBuffer) < record[0]) {
            break;
        }
        jack_ringbuffer_read_advance(ring, RecordSize);
        if (jack_midi_event_write(cycle.outputBuffer, 0, record.data() + 1, record[0]) != 0) {
            ++refused;
        }
    }
    return refused;
}

// The synthesizer's sends are taken before thru, so that they play at the start of the cycle:
// they were made before anything of it arrived.
void JackCycle::takeSynthesizerSends(JackSynthRoute* synth) {
    synth->eventCount = 0;
    synth->exclusiveUsed = 0;
    synth->ready = synth->engine->isReady();
    if (!synth->ready) {
        return;
    }
    Record record;
    while (jack_ringbuffer_read_space(synth->ring) >= RecordSize &&
           synth->eventCount < synth->events.size()) {
        jack_ringbuffer_peek(synth->ring, reinterpret_cast<char*>(record.data()), RecordSize);
        if (record[0] == ExclusiveRecord) {
            if (!takeSynthesizerExclusive(synth, record)) {
                break;
            }
            continue;
        }
        jack_ringbuffer_read_advance(synth->ring, RecordSize);
        synth->add(0, {record.data() + 1, record[0]});
    }
}

// Every event of the input goes to the input port's queue; when the output is ours too, what
// the thru rules pass also goes out here, at the frame it came in, to the output's buffer or
// else to the synthesizer. Returns how many events arrived in the cycle.
std::uint32_t JackCycle::passOn(const Cycle& cycle) {
    void* inputBuffer = jack_port_get_buffer(cycle.input->port, cycle.frames);
    const std::uint32_t count = jack_midi_get_event_count(inputBuffer);
    DeviceThru* thru = cycle.input->thru;
    if (!thru) {
        deliver(inputBuffer, count, cycle.input->sink);
        return count;
    }
    const ThruRules rules = thru->rules();
    ThruTarget target{cycle.thruBuffer, cycle.synthThru};
    if (!target || !rules.enabled || !thru->receiving()) {
        target = {};
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, inputBuffer, i) == 0) {
            passOnEvent(event, *cycle.input, target, rules);
        }
    }
    thru->cycleEnded();
    return count;
}

// A sink that only takes messages gets every event as it came; the port judges it.
void JackCycle::deliver(void* inputBuffer, std::uint32_t count, MidiInputSink* sink) {
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, inputBuffer, i) == 0) {
            sink->received({event.buffer, event.size});
        }
    }
}

// What the window thread passes on itself holds back what follows (ThruHold).
void JackCycle::passOnEvent(const jack_midi_event_t& event, const JackInputRoute& input,
                            const ThruTarget& target, const ThruRules& rules) {
    const std::span<const std::uint8_t> bytes(event.buffer, event.size);
    const InputEventKind kind = classifyInputEvent(bytes);
    if (kind == InputEventKind::SystemExclusive) {
        passOnExclusive(event, input.sink, target);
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
    // With no room left in this cycle, the window thread sends it in the next one.
    m_hold.applyRules(*input.thru, bytes, rules, [&] {
        return target.outputBuffer ? jack_midi_event_write(target.outputBuffer, event.time,
                                                           event.buffer, event.size) == 0
                                   : target.synth->add(event.time, bytes);
    });
}

// A whole system exclusive passes in the cycle, at the frame it came in, when the output takes
// it: nothing of it is shown, so it is not queued at all. One larger than the output's buffer
// takes is dropped and counted; one that does not fit in what is left of this cycle's buffer,
// or that comes while the window thread passes messages on, the window thread sends, and what
// follows waits for it.
void JackCycle::passOnExclusive(const jack_midi_event_t& event, MidiInputSink* sink,
                                const ThruTarget& target) {
    if (target && !m_hold.holding()) {
        const std::size_t limit =
            target.outputBuffer ? m_outputEventLimit : DefaultMaxExclusiveSize;
        if (event.size > limit) {
            sink->exclusiveTooLarge();
            return;
        }
        // The synthesizer plays it from the input's buffer, which stays until the cycle ends.
        if (target.outputBuffer
                ? jack_midi_event_write(target.outputBuffer, event.time, event.buffer,
                                        event.size) == 0
                : target.synth->addExclusive(event.time, {event.buffer, event.size})) {
            return;
        }
    }
    m_hold.holdFor(sink->receivedExclusive({event.buffer, event.size}));
}

void JackCycle::renderSynthesizer(jack_nframes_t frames, JackSynthRoute* synth) {
    auto* left = static_cast<float*>(jack_port_get_buffer(synth->left, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(synth->right, frames));
    synth->engine->renderCycle({synth->events.data(), synth->eventCount}, left, right,
                               static_cast<int>(frames));
    synth->eventCount = 0;
}

void JackCycle::reportRefused(const JackOutputRoute* output, std::uint64_t refused) {
    if (refused == 0) {
        return;
    }
    if (MidiOutputLossSink* sink = output->lossSink.load(std::memory_order_acquire)) {
        sink->lost(refused);
    }
}

// A cycle that ends after its deadline may have lost what it passed on: the next one counts it.
void JackCycle::finish(const Times& times) {
    if (const std::uint32_t every = m_stallEvery.load(std::memory_order_acquire)) {
        holdUp(every);
    }
    if (times.timed && jack_get_time() > times.deadline) {
        m_finishedLate = true;
    }
}

void JackCycle::holdUp(std::uint32_t everyCycles) {
    if (++m_cyclesToStall < everyCycles) {
        return;
    }
    m_cyclesToStall = 0;
    const jack_time_t until = jack_get_time() + m_stallMicroseconds.load(std::memory_order_relaxed);
    while (jack_get_time() < until) {
    }
}
