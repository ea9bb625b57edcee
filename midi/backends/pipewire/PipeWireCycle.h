#pragma once

#include "PipeWireRoutes.h"
#include "backends/jack/CycleGap.h"
#include "thru/ThruCore.h"

#include <spa/pod/builder.h>

#include <atomic>
#include <cstdint>
#include <span>

struct spa_io_position;
struct pw_buffer;

/// The process callback of the program's PipeWire node: everything that runs in PipeWire's
/// real-time thread. It allocates nothing, takes no lock, calls no Qt, prints nothing and waits
/// for nothing; what it needs of the window thread it finds in routes published atomically, in
/// their rings and in the input's DeviceThru.
///
/// A quantum, step by step: it notices the quanta it missed (by the driver's position), writes
/// the window's sends from the output's ring at the start of the quantum, then decodes what
/// arrived and passes it on by the thru rules at the offset it came.
class PipeWireCycle {
public:
    PipeWireCycle() = default;
    PipeWireCycle(const PipeWireCycle&) = delete;
    PipeWireCycle& operator=(const PipeWireCycle&) = delete;

    /// The filter's process callback; self is the PipeWireCycle.
    static void process(void* self, spa_io_position* position);

    /// Routes take effect from the next quantum.
    void setInput(PipeWireInputRoute* route) { m_input.store(route, std::memory_order_seq_cst); }
    void setOutput(PipeWireOutputRoute* route) { m_output.store(route, std::memory_order_seq_cst); }
    void setSynthesizer(PipeWireSynthRoute* route) {
        m_synth.store(route, std::memory_order_seq_cst);
    }
    bool hasSynthesizer() const { return m_synth.load(std::memory_order_acquire) != nullptr; }
    bool hasInput() const { return m_input.load(std::memory_order_acquire) != nullptr; }
    bool hasOutput() const { return m_output.load(std::memory_order_acquire) != nullptr; }
    /// Counts up by one as a quantum begins and again as it ends: odd while one runs.
    std::uint64_t cycleCount() const { return m_cycles.load(std::memory_order_seq_cst); }

private:
    /// The output's control sequence of this quantum, written in offset order.
    class OutputSequence : public ThruOutput {
    public:
        OutputSequence(PipeWireOutputRoute* route, pw_buffer* buffer);
        OutputSequence(const OutputSequence&) = delete;
        OutputSequence& operator=(const OutputSequence&) = delete;
        explicit operator bool() const { return m_buffer != nullptr; }
        /// Writes one whole event at offset; false when the buffer has no room left for it.
        bool write(std::uint32_t offset, std::span<const std::uint8_t> bytes) noexcept override;
        bool writeExclusive(std::uint32_t offset,
                            std::span<const std::uint8_t> bytes) noexcept override {
            return write(offset, bytes);
        }
        /// The largest system exclusive an empty buffer of this port takes.
        std::size_t maxExclusiveSize() const noexcept override { return m_exclusiveLimit; }
        /// Ends the sequence and hands the buffer back.
        void finish();

    private:
        std::size_t room() const;
        PipeWireOutputRoute* m_route;
        pw_buffer* m_buffer;
        spa_pod_builder m_builder{};
        spa_pod_frame m_frame{};
        std::uint32_t m_size = 0;
        std::size_t m_exclusiveLimit = 0;
    };

    /// Where thru goes when the node has no MIDI output: the synthesizer playing in it.
    class SynthesizerThru : public ThruOutput {
    public:
        explicit SynthesizerThru(PipeWireSynthRoute* synth) : m_synth(synth) {}
        bool write(std::uint32_t frame, std::span<const std::uint8_t> bytes) noexcept override {
            return m_synth->add(frame, bytes);
        }
        // Played from the input's buffer, which stays until the quantum ends.
        bool writeExclusive(std::uint32_t frame,
                            std::span<const std::uint8_t> bytes) noexcept override {
            return m_synth->addExclusive(frame, bytes);
        }
        std::size_t maxExclusiveSize() const noexcept override { return DefaultMaxExclusiveSize; }

    private:
        PipeWireSynthRoute* m_synth;
    };

    void run(spa_io_position* position);
    static void renderSynthesizer(PipeWireSynthRoute* synth, std::uint32_t frames);
    CycleGap noticeMissedQuanta(const spa_io_position* position, bool inputOpen);
    std::uint64_t writeSends(PipeWireOutputRoute* output, OutputSequence& out) const;
    std::uint32_t passOn(PipeWireInputRoute* input, ThruOutput* target);

    std::atomic<PipeWireInputRoute*> m_input{nullptr};
    std::atomic<PipeWireOutputRoute*> m_output{nullptr};
    std::atomic<PipeWireSynthRoute*> m_synth{nullptr};
    std::atomic<std::uint64_t> m_cycles{0};

    // The process thread's own.
    PipeWireInputRoute* m_lastInput = nullptr;
    ThruCore m_thru;
    std::uint32_t m_lastClock = 0;
    std::uint64_t m_lastPosition = 0;
    std::uint64_t m_lastDuration = 0;
    std::uint64_t m_lastNsec = 0;
    bool m_sawQuantum = false;
    bool m_startedOnTime = true;  // the last quantum began on time (startedOnTime)
    std::uint32_t m_arrivedLastQuantum = 0;
};
