#pragma once

#include "concurrency/MessageRing.h"
#include "concurrency/ThreadWaker.h"
#include "message/InputEventKind.h"
#include "port/MidiPort.h"
#include "thru/ThruRules.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

/// The input port: queues what the open device delivers and reports it on the window thread.
///
/// The device's thread only appends to a bounded queue and, when no notice is pending, posts one
/// MessagesWaiting. A handler may take only part of the queue; the rest gets a new notice. A full
/// queue drops the newest messages; their number is reported once through ErrorRaised when the
/// queue has run empty again. A device failure is reported once, after what came before it.
///
/// What arrives is judged event by event (InputEventKind) before it is queued: short messages
/// and whole system exclusive messages are queued. A malformed event is dropped whole and
/// counted, and the first such drop of this port's life is reported once through ErrorRaised,
/// after the messages that came before it. Later ones are only counted. A system exclusive too
/// large for the output is dropped and counted the same way.
///
/// A system exclusive waits in the queue in its place among the short messages; its fields read
/// F0 0 0 and its bytes are in Exclusive(). They are kept apart from the short messages, in a
/// buffer of their own, so that the queue's slots stay small.
///
/// A message the device already passed on itself (routed) is queued only for what the window
/// may still show of it: a note on or off, of whichever channel, waits as the last state of its
/// channel and note (takePassedNotes), since the channel selected when the window gets to it is
/// the one that counts; everything else routed is only counted. So a flood that the device
/// passes on costs the window one look per notice, not one per message, and it is noticed at
/// the end of the device's cycle, once a screen frame at most.
class MidiInput : public MidiPort {
    Q_OBJECT

public:
    static constexpr std::int16_t CommandStart = 4;
    static constexpr std::int16_t CommandStop = 5;
    static constexpr std::int16_t CommandDrop = 6;
    static constexpr std::size_t DefaultQueueCapacity = 1u << 16;
    /// Bytes of system exclusive messages that may wait at once: four of the largest.
    static constexpr std::size_t ExclusiveCapacity = 1u << 18;
    /// Missing the device's cycles for at least this long is said even when nothing was flowing.
    static constexpr std::chrono::milliseconds LongMiss{500};
    /// Stalls after the first one said are gathered and said at most this often, with their
    /// total.
    static constexpr std::chrono::seconds StallSummaryInterval{5};

    explicit MidiInput(std::shared_ptr<MidiDeviceRegistry> devices,
                       std::size_t queueCapacity = DefaultQueueCapacity, QObject* parent = nullptr);
    ~MidiInput() override;

    QString DeviceName();
    /// Lists the devices anew.
    std::int16_t DeviceCount() { return listDevices(); }
    std::int16_t PortHandle() const { return m_connection ? handle() : 0; }

    /// Received messages waiting, the current one included.
    std::int16_t QueuedCount() const;
    /// The current (oldest) waiting message; 0 when none waits.
    std::int16_t Status() const { return field(0); }
    std::int16_t Data1() const { return field(1); }
    std::int16_t Data2() const { return field(2); }
    /// Whether the device already applied the thru rules to the current message (a JACK input
    /// and output of the same client pass it on in the cycle it arrives); thru only shows it.
    bool Routed() const;
    /// Whether the current message is a system exclusive (its fields read F0 0 0).
    bool IsExclusive() const;
    /// The bytes of the current system exclusive, F0 to F7; empty when the current message is
    /// none.
    std::vector<std::uint8_t> Exclusive() const;
    /// Counts the current system exclusive as dropped for being larger than the output takes;
    /// it is reported with the malformed events. Window thread.
    void countExclusiveTooLarge();

    /// Whether notes the device passed on itself wait for the window (takePassedNotes).
    bool passedNotesWaiting() const {
        return m_passedNoteTotal.load(std::memory_order_acquire) != m_passedNoteTotalSeen;
    }
    /// Calls show(note, down) for every note of channel that the device passed on since the last
    /// call, once per note with its last state (down: a note on with a velocity above 0), and
    /// forgets those of the other channels: the window handles them as it would have when they
    /// came through the queue, by the channel selected now.
    template <typename Show>
    void takePassedNotes(std::int16_t channel, Show show);
    /// Routed messages that were only counted: the window has nothing to do with them.
    std::uint64_t passedQuietlyCount() const {
        return m_passedQuietly.load(std::memory_order_relaxed);
    }

    /// Publishes the rules by which a device that passes messages on itself decides; until the
    /// first call nothing is passed on that way.
    void publishThruRules(const ThruRules& rules);

    /// Malformed events dropped since this port was made, of one kind or of every kind.
    std::uint64_t malformedCount(InputEventKind kind) const;
    std::uint64_t malformedCount() const;
    /// Whole system exclusive messages queued since this port was made.
    std::uint64_t exclusiveCount() const {
        return m_exclusiveCount.load(std::memory_order_relaxed);
    }

signals:
    void MessagesWaiting();

private:
    class Sink;

    std::size_t waiting() const;
    std::int16_t field(std::size_t index) const;
    void open() override;
    void close() override;
    bool carryOut(std::int16_t command) override;
    void start();
    void drop();
    void postNotice() noexcept;                                   // any thread
    void passedOn(std::span<const std::uint8_t> bytes) noexcept;  // the device's thread
    void deliver();                                               // window thread
    void reportFailure();
    void reportLoss();
    void reportMissed();
    void reportGatheredStalls();
    QString stallSummaryText() const;
    void reportMalformed();
    void countTooLarge() noexcept;  // any thread
    QString malformedText() const;

    // The queue and the bytes of its system exclusive messages; none when there was no memory
    // for it, and then the port opens nothing.
    std::unique_ptr<MessageRing> m_queue;
    ThreadWaker m_waker;
    std::atomic<bool> m_receiving{false};
    std::atomic<std::uint32_t> m_thruRules{ThruRules{}.packed()};
    std::atomic<std::uint64_t> m_pushed{0};  // messages queued so far
    std::atomic<std::uint64_t> m_lostCount{0};
    std::atomic<std::uint64_t> m_missedCycles{0};
    std::atomic<std::uint64_t> m_missedMicroseconds{0};
    std::atomic<std::uint64_t> m_missedStalls{0};
    std::atomic<std::uint64_t> m_missedAfter{0};  // messages queued before the last stall
    std::atomic<bool> m_missedAmidTraffic{false};
    bool m_stallShown = false;  // a stall that may have cost messages has been said
    // Stalls since the last one said, to be said together once StallSummaryInterval has passed.
    struct GatheredStalls {
        std::uint64_t stalls = 0;
        std::uint64_t cycles = 0;
        std::uint64_t microseconds = 0;
        QString deviceName;
        QString clock;
    } m_gathered;
    QElapsedTimer m_sinceStallSaid;
    QTimer m_stallSummaryTimer;
    std::uint64_t m_lostUnreported = 0;
    std::array<std::atomic<std::uint64_t>, MalformedKindCount> m_malformed{};
    std::atomic<std::uint64_t> m_exclusiveCount{0};
    bool m_malformedReported = false;
    std::mutex m_failureMutex;
    QString m_failure;  // set by the device's thread, guarded by m_failureMutex
    bool m_failureReported = false;
    bool m_delivering = false;
    bool m_deliverAgain = false;
    std::atomic<std::uint64_t> m_taken{0};  // messages dropped by handlers so far

    // Notes the device passed on itself, by channel and note: the channel's count of such notes
    // when the last one came, times two, plus 1 when it was down. Written by the device's thread
    // only, so that passing a note on takes no read-modify-write.
    static constexpr std::size_t NotesPerChannel = 128;
    std::array<std::atomic<std::uint64_t>, 16 * NotesPerChannel> m_passedNotes{};
    std::array<std::atomic<std::uint64_t>, 16> m_passedNoteCounts{};
    std::atomic<std::uint64_t> m_passedNoteTotal{0};
    std::array<std::uint64_t, 16> m_passedNotesSeen{};  // the window thread's own
    std::uint64_t m_passedNoteTotalSeen = 0;            // likewise
    std::atomic<std::uint64_t> m_passedQuietly{0};

    std::unique_ptr<Sink> m_sink;
    std::unique_ptr<MidiInputConnection> m_connection;
    QString m_openName;
    QString m_openClock;  // whose cycles the open device runs on ("the JACK server"), if any
};

template <typename Show>
void MidiInput::takePassedNotes(std::int16_t channel, Show show) {
    const std::uint64_t total = m_passedNoteTotal.load(std::memory_order_acquire);
    if (total == m_passedNoteTotalSeen) {
        return;
    }
    m_passedNoteTotalSeen = total;
    for (std::size_t c = 0; c < m_passedNoteCounts.size(); ++c) {
        const std::uint64_t count = m_passedNoteCounts[c].load(std::memory_order_acquire);
        const std::uint64_t seen = std::exchange(m_passedNotesSeen[c], count);
        if (count == seen || static_cast<std::int16_t>(c) != channel) {
            continue;
        }
        for (std::size_t note = 0; note < NotesPerChannel; ++note) {
            // A note that changed again meanwhile shows its newer state, now and once more at
            // the next call: showing a state again changes nothing.
            const std::uint64_t state =
                m_passedNotes[c * NotesPerChannel + note].load(std::memory_order_relaxed);
            if ((state >> 1) > seen) {
                show(static_cast<int>(note), (state & 1) != 0);
            }
        }
    }
}
