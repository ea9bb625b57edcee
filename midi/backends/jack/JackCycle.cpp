#include "JackCycle.h"

#include "JackRoutes.h"
#include "backends/MidiBackend.h"
#include "thru/DeviceThru.h"

#include <algorithm>
#include <span>
#include <utility>

namespace {

// Writes the system exclusive that heads the ring into the port's buffer, at the start of the
// cycle. One that no cycle's buffer takes is dropped and counted as refused. Returns false when
// it must wait for the next cycle: the buffer has no room left for it in this one.
bool writeExclusive(MessageRing& ring, void* buffer, std::size_t limit, std::uint64_t* refused) {
    const std::size_t length = ring.frontExclusiveSize();
    if (length > limit) {
        ring.pop();
        ++*refused;
        return true;
    }
    if (jack_midi_max_event_size(buffer) < length) {
        return false;
    }
    jack_midi_data_t* place = jack_midi_event_reserve(buffer, 0, length);
    if (place) {
        ring.copyFrontExclusive({place, length});
    } else {
        ++*refused;
    }
    ring.pop();
    return true;
}

// The events of the input's buffer in this cycle.
class JackEvents : public ThruEventSource {
public:
    explicit JackEvents(void* buffer)
        : m_buffer(buffer), m_count(jack_midi_get_event_count(buffer)) {}

    bool next(ThruEvent* event) noexcept override {
        while (m_next < m_count) {
            jack_midi_event_t found;
            if (jack_midi_event_get(&found, m_buffer, m_next++) == 0) {
                *event = {{found.buffer, found.size}, found.time};
                return true;
            }
        }
        return false;
    }

private:
    void* const m_buffer;
    const std::uint32_t m_count;
    std::uint32_t m_next = 0;
};

// Where what thru passes goes in this cycle: the output's buffer, or else the synthesizer,
// which plays a system exclusive from the input's buffer (that stays until the cycle ends).
// What finds no room left in the cycle the window thread sends in the next one.
class JackThruOutput : public ThruOutput {
public:
    JackThruOutput(void* buffer, JackSynthRoute* synth, std::size_t eventLimit)
        : m_buffer(buffer), m_synth(synth), m_eventLimit(eventLimit) {}
    bool exists() const { return m_buffer || m_synth; }

    bool write(std::uint32_t frame, std::span<const std::uint8_t> bytes) noexcept override {
        return m_buffer ? jack_midi_event_write(m_buffer, frame, bytes.data(), bytes.size()) == 0
                        : m_synth->add(frame, bytes);
    }
    bool writeExclusive(std::uint32_t frame,
                        std::span<const std::uint8_t> bytes) noexcept override {
        return m_buffer ? jack_midi_event_write(m_buffer, frame, bytes.data(), bytes.size()) == 0
                        : m_synth->addExclusive(frame, bytes);
    }
    std::size_t maxExclusiveSize() const noexcept override {
        return m_buffer ? m_eventLimit : DefaultMaxExclusiveSize;
    }

private:
    void* const m_buffer;
    JackSynthRoute* const m_synth;
    const std::size_t m_eventLimit;
};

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
        cycle.synth->takeSends();  // before thru: they were made before anything of it arrived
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
    const bool onTime = startedOnTime(jack_get_time(), times.start, frames, m_sampleRate);
    const bool lastOnTime = std::exchange(m_startedOnTime, onTime);
    CycleGap missed;
    if (m_sawCycle && inputOpen && onTime && lastOnTime) {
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
        m_thru.follow(input ? input->sink : nullptr, input ? input->thru : nullptr);
    }
}

// The output's buffer is cleared in every cycle; while a new connection settles nothing is
// written to it, and what is sent meanwhile waits in the ring, in order.
void JackCycle::prepareOutput(Cycle& cycle) {
    jack_port_t* idle = m_idleOutput.load(std::memory_order_seq_cst);
    if (idle && (!cycle.output || cycle.output->port != idle)) {
        jack_midi_clear_buffer(jack_port_get_buffer(idle, cycle.frames));
    }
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

// Looked at before the ring: once held messages are handled, their sends are in the ring.
void JackCycle::releaseHold(const JackInputRoute* input) {
    if (input) {
        m_thru.releaseHold();
    }
}

// Sends from the window thread go first, at the start of the cycle: they were made before
// anything of this cycle arrived. What the port's buffer has no room for in this cycle waits in
// the ring for the next. Returns how many the buffer refused.
std::uint64_t JackCycle::writeSends(const Cycle& cycle) const {
    MessageRing& ring = *cycle.output->sends.ring;
    std::uint64_t refused = 0;
    while (!ring.empty()) {
        if (ring.frontExclusiveSize() > 0) {
            if (!writeExclusive(ring, cycle.outputBuffer, m_outputEventLimit, &refused)) {
                break;
            }
            continue;
        }
        const QueuedMessage& message = ring.front();
        if (jack_midi_max_event_size(cycle.outputBuffer) < message.size) {
            break;
        }
        if (jack_midi_event_write(cycle.outputBuffer, 0, message.bytes.data(), message.size) != 0) {
            ++refused;
        }
        ring.pop();
    }
    return refused;
}

// Every event of the input goes to the input port's queue; when the output is ours too, what
// the thru rules pass also goes out here, at the frame it came in, to the output's buffer or
// else to the synthesizer. Returns how many events arrived in the cycle.
std::uint32_t JackCycle::passOn(const Cycle& cycle) {
    JackEvents events(jack_port_get_buffer(cycle.input->port, cycle.frames));
    JackThruOutput output(cycle.thruBuffer, cycle.synthThru, m_outputEventLimit);
    return m_thru.passCycle(events, output.exists() ? &output : nullptr);
}

void JackCycle::renderSynthesizer(jack_nframes_t frames, JackSynthRoute* synth) {
    auto* left = static_cast<float*>(jack_port_get_buffer(synth->left, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(synth->right, frames));
    synth->engine->renderCycle({synth->events.data(), synth->eventCount}, left, right,
                               static_cast<int>(frames));
    synth->eventCount = 0;
}

void JackCycle::reportRefused(const JackOutputRoute* output, std::uint64_t refused) {
    if (refused > 0) {
        output->sends.lost(refused);
    }
}

// A cycle that ends after its deadline may have lost what it passed on: the next one counts it.
void JackCycle::finish(const Times& times) {
    // One that began late (the server catching up) was late before it was ours.
    if (times.timed && m_startedOnTime && jack_get_time() > times.deadline) {
        m_finishedLate = true;
    }
}
