#pragma once

#include "backends/MidiBackend.h"
#include "concurrency/MessageRing.h"
#include "concurrency/ThreadWaker.h"
#include "port/ReportLedger.h"
#include "thru/DeviceThru.h"
#include "thru/ThruRules.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

/// The input port's side in the device's thread: what every backend delivers to and what a
/// backend that passes messages on in its own thread asks of the port. It judges each event,
/// queues what the window is to handle, keeps the notes the device passed on itself, counts
/// what went wrong in the port's ledger and wakes the window thread. Every member the device
/// calls is real-time safe (no lock, no allocation, no wait), but for failed().
///
/// A message the device already passed on itself (routed) is kept only for what the window
/// may still show of it: a note on or off, of whichever channel, waits as the last state of its
/// channel and note (takePassedNotes), since the channel selected when the window gets to it is
/// the one that counts; everything else routed is only counted. So a flood that the device
/// passes on costs the window one look per notice, not one per message, and it is noticed at
/// the end of the device's cycle, once a screen frame at most.
///
/// It holds everything the device's thread touches (the queue, the counts of the port's ledger,
/// the waker), so that a backend whose thread may still reach it after its connection closed
/// keeps it alive (MidiInputSink::weak_from_this()) when the port has gone meanwhile. Made,
/// used and let go of on the window thread but for the device's calls.
class InputSink : public MidiInputSink, public DeviceThru {
public:
    /// Bytes of system exclusive messages that may wait at once: four of the largest.
    static constexpr std::size_t ExclusiveCapacity = 4 * DefaultMaxExclusiveSize;

    explicit InputSink(std::size_t queueCapacity);

    // The device's thread.
    std::uint64_t received(std::span<const std::uint8_t> bytes) noexcept override;
    std::uint64_t receivedExclusive(std::span<const std::uint8_t> bytes) noexcept override;
    void exclusiveTooLarge() noexcept override;
    void lost(std::uint64_t count) noexcept override;
    void failed(const QString& reason) noexcept override;
    DeviceThru* deviceThru() noexcept override { return this; }
    bool receiving() const noexcept override { return m_receiving.load(std::memory_order_acquire); }
    std::uint64_t handled() const noexcept override {
        return m_taken.load(std::memory_order_acquire);
    }
    ThruRules rules() const noexcept override {
        return ThruRules::unpacked(m_thruRules.load(std::memory_order_acquire));
    }
    std::uint64_t receivedShortMessage(std::span<const std::uint8_t> bytes,
                                       bool routed) noexcept override;
    void cycleEnded() noexcept override;
    void missed(std::uint64_t cycles, std::uint64_t microseconds,
                bool amidTraffic) noexcept override;

    // The window thread.
    ThreadWaker& waker() { return m_waker; }
    ReportLedger& ledger() { return m_ledger; }
    const ReportLedger& ledger() const { return m_ledger; }
    /// The queue; nullptr when there was no memory for it, and then nothing is taken.
    MessageRing* queue() const { return m_queue.get(); }
    void setReceiving(bool receiving) { m_receiving.store(receiving, std::memory_order_release); }
    void publishRules(const ThruRules& rules) {
        m_thruRules.store(rules.packed(), std::memory_order_release);
    }
    /// The window has finished with the oldest queued message: it leaves the queue.
    void drop();
    std::uint64_t takenCount() const { return m_taken.load(std::memory_order_relaxed); }
    /// Counts a system exclusive dropped for being larger than the output takes. Any thread.
    void countTooLarge() noexcept;
    std::uint64_t exclusiveCount() const {
        return m_exclusiveCount.load(std::memory_order_relaxed);
    }
    bool passedNotesWaiting() const {
        return m_passedNoteTotal.load(std::memory_order_acquire) != m_passedNoteTotalSeen;
    }
    /// Calls show(note, down) for every note of channel that the device passed on since the last
    /// call, once per note with its last state (down: a note on with a velocity above 0), and
    /// forgets those of the other channels.
    template <typename Show>
    void takePassedNotes(std::int16_t channel, Show show);
    /// As above, for every channel: show(channel, note, down).
    template <typename ShowOn>
    void takePassedNotes(ShowOn show);
    std::uint64_t passedQuietlyCount() const {
        return m_passedQuietly.load(std::memory_order_relaxed);
    }

private:
    static constexpr std::chrono::milliseconds PassedNotesWakeInterval{16};
    static constexpr std::size_t NotesPerChannel = 128;

    std::uint64_t queueShort(std::span<const std::uint8_t> bytes) noexcept;
    std::uint64_t queueExclusive(std::span<const std::uint8_t> bytes) noexcept;
    void passedOn(std::span<const std::uint8_t> bytes) noexcept;
    void wake() noexcept;

    ThreadWaker m_waker;
    ReportLedger m_ledger{ReportLedger::Side::Input};
    const std::unique_ptr<MessageRing> m_queue;
    std::atomic<bool> m_receiving{false};
    std::atomic<std::uint32_t> m_thruRules{ThruRules{}.packed()};
    std::atomic<std::uint64_t> m_pushed{0};  // messages queued so far
    std::atomic<std::uint64_t> m_taken{0};   // messages dropped by handlers so far
    std::atomic<std::uint64_t> m_exclusiveCount{0};

    // Notes the device passed on itself, by channel and note: the channel's count of such notes
    // when the last one came, times two, plus 1 when it was down. Written by the device's thread
    // only, so that passing a note on takes no read-modify-write.
    std::array<std::atomic<std::uint64_t>, 16 * NotesPerChannel> m_passedNotes{};
    std::array<std::atomic<std::uint64_t>, 16> m_passedNoteCounts{};
    std::atomic<std::uint64_t> m_passedNoteTotal{0};
    std::atomic<std::uint64_t> m_passedQuietly{0};
    std::array<std::uint64_t, 16> m_passedNotesSeen{};  // the window thread's own
    std::uint64_t m_passedNoteTotalSeen = 0;            // likewise

    // The device's thread's own.
    std::uint64_t m_wokenForTotal = 0;
    std::chrono::steady_clock::time_point m_wokenAt{};
};

template <typename Show>
void InputSink::takePassedNotes(std::int16_t channel, Show show) {
    takePassedNotes([&](std::int16_t c, int note, bool down) {
        if (c == channel) {
            show(note, down);
        }
    });
}

template <typename ShowOn>
void InputSink::takePassedNotes(ShowOn show) {
    const std::uint64_t total = m_passedNoteTotal.load(std::memory_order_acquire);
    if (total == m_passedNoteTotalSeen) {
        return;
    }
    m_passedNoteTotalSeen = total;
    for (std::size_t c = 0; c < m_passedNoteCounts.size(); ++c) {
        const std::uint64_t count = m_passedNoteCounts[c].load(std::memory_order_acquire);
        const std::uint64_t seen = std::exchange(m_passedNotesSeen[c], count);
        if (count == seen) {
            continue;
        }
        for (std::size_t note = 0; note < NotesPerChannel; ++note) {
            // A note that changed again meanwhile shows its newer state, now and once more at
            // the next call: showing a state again changes nothing.
            const std::uint64_t state =
                m_passedNotes[c * NotesPerChannel + note].load(std::memory_order_relaxed);
            if ((state >> 1) > seen) {
                show(static_cast<std::int16_t>(c), static_cast<int>(note), (state & 1) != 0);
            }
        }
    }
}
