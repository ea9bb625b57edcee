#pragma once

#include "CycleGap.h"
#include "thru/ThruCore.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct JackInputRoute;
struct JackOutputRoute;
struct JackSynthRoute;

/// The process callback of one JACK client: everything that runs in the server's real-time
/// thread. It allocates nothing, takes no lock, calls no Qt, prints nothing and waits for
/// nothing; what it needs of the window thread it finds in routes published atomically, in
/// their rings and in the input's DeviceThru.
///
/// A cycle, step by step: it notices the cycles it missed, writes the window's sends from the
/// output's ring at the start of the cycle, takes the synthesizer's, passes on what arrived by the
/// thru rules at the frame it came, renders the synthesizer and notes a late finish.
class JackCycle {
public:
    explicit JackCycle(jack_client_t* handle);
    JackCycle(const JackCycle&) = delete;
    JackCycle& operator=(const JackCycle&) = delete;

    /// The process callback; self is the JackCycle.
    static int process(jack_nframes_t frames, void* self);

    /// Routes take effect from the next cycle.
    void setInput(JackInputRoute* route) { m_input.store(route, std::memory_order_seq_cst); }
    void setOutput(JackOutputRoute* route) { m_output.store(route, std::memory_order_seq_cst); }
    /// An output port of ours that no route uses (kept for a reopening): each cycle empties its
    /// buffer, so that the server passes nothing written there before on again.
    void setIdleOutput(jack_port_t* port) { m_idleOutput.store(port, std::memory_order_seq_cst); }
    void setSynthesizer(JackSynthRoute* route) { m_synth.store(route, std::memory_order_seq_cst); }
    bool hasInput() const { return m_input.load(std::memory_order_acquire) != nullptr; }
    bool hasOutput() const { return m_output.load(std::memory_order_acquire) != nullptr; }
    bool hasSynthesizer() const { return m_synth.load(std::memory_order_acquire) != nullptr; }
    /// Counts up by one as a cycle begins and again as it ends: odd while a cycle runs.
    std::uint64_t cycleCount() const { return m_cycles.load(std::memory_order_seq_cst); }

private:
    /// What one cycle works with.
    struct Cycle {
        jack_nframes_t frames = 0;
        JackInputRoute* input = nullptr;
        JackOutputRoute* output = nullptr;  // none while a new connection settles
        void* outputBuffer = nullptr;
        void* thruBuffer = nullptr;  // the output's buffer, unless the output closes
        JackSynthRoute* synth = nullptr;
        JackSynthRoute* synthThru = nullptr;  // where thru goes with no MIDI output
    };
    /// When the cycle started and when it must end, as the server says.
    struct Times {
        jack_nframes_t frame = 0;
        jack_time_t start = 0;
        jack_time_t deadline = 0;
        bool timed = false;  // the server told the deadline
    };
    void run(jack_nframes_t frames);
    Times readTimes() const;
    CycleGap noticeMissedCycles(jack_nframes_t frames, const Times& times, bool inputOpen);
    void followInput(JackInputRoute* input);
    void prepareOutput(Cycle& cycle);
    void releaseHold(const JackInputRoute* input);
    std::uint64_t writeSends(const Cycle& cycle) const;
    std::uint32_t passOn(const Cycle& cycle);
    static void renderSynthesizer(jack_nframes_t frames, JackSynthRoute* synth);
    static void reportRefused(const JackOutputRoute* output, std::uint64_t refused);
    void finish(const Times& times);

    jack_client_t* const m_handle;
    std::atomic<JackInputRoute*> m_input{nullptr};
    std::atomic<JackOutputRoute*> m_output{nullptr};
    std::atomic<jack_port_t*> m_idleOutput{nullptr};
    std::atomic<JackSynthRoute*> m_synth{nullptr};
    // Odd while a cycle runs: what a detached route leaves is freed only once it has moved on.
    std::atomic<std::uint64_t> m_cycles{0};

    // The process thread's own.
    JackInputRoute* m_lastInput = nullptr;
    ThruCore m_thru;
    jack_nframes_t m_lastFrame = 0;
    jack_time_t m_lastCycleStart = 0;
    std::uint32_t m_arrivedLastCycle = 0;
    const jack_nframes_t m_sampleRate;
    bool m_sawCycle = false;
    bool m_finishedLate = false;  // the last cycle ended after its deadline
    bool m_startedOnTime = true;  // the last cycle began on time (startedOnTime)
    // The largest event the output's buffer takes when empty.
    std::size_t m_outputEventLimit = 0;
};
