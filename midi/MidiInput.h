#pragma once

#include "InputEventKind.h"
#include "InputFifo.h"
#include "MidiPort.h"
#include "ThreadWaker.h"
#include "ThruRules.h"

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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
class MidiInput : public MidiPort {
    Q_OBJECT

public:
    static constexpr std::int16_t CommandStart = 4;
    static constexpr std::int16_t CommandStop = 5;
    static constexpr std::int16_t CommandDrop = 6;
    static constexpr std::size_t DefaultQueueCapacity = 1u << 16;
    /// Bytes of system exclusive messages that may wait at once: four of the largest.
    static constexpr std::size_t ExclusiveCapacity = 1u << 18;
    /// Missing the device's cycles for at least this long is reported as a loss, not a notice.
    static constexpr std::chrono::milliseconds LongMiss{500};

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
    bool Routed() const { return m_fifo.size() > 0 && m_fifo.front().routed; }
    /// Whether the current message is a system exclusive (its fields read F0 0 0).
    bool IsExclusive() const { return m_fifo.size() > 0 && m_fifo.front().exclusiveSize > 0; }
    /// The bytes of the current system exclusive, F0 to F7; empty when the current message is
    /// none.
    std::vector<std::uint8_t> Exclusive() const;
    /// Counts the current system exclusive as dropped for being larger than the output takes;
    /// it is reported with the malformed events. Window thread.
    void countExclusiveTooLarge();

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

    std::int16_t field(std::size_t index) const;
    void open() override;
    void close() override;
    bool carryOut(std::int16_t command) override;
    void start();
    void drop();
    void postNotice() noexcept;  // any thread
    void deliver();              // window thread
    void reportFailure();
    void reportLoss();
    void reportMissed();
    void reportMalformed();
    void countTooLarge() noexcept;  // any thread
    QString malformedText() const;

    InputFifo m_fifo;
    ThreadWaker m_waker;
    std::atomic<bool> m_receiving{false};
    std::atomic<std::uint32_t> m_thruRules{ThruRules{}.packed()};
    std::atomic<std::uint64_t> m_pushed{0};  // messages queued so far
    std::atomic<std::uint64_t> m_lostCount{0};
    std::atomic<std::uint64_t> m_missedCycles{0};
    std::atomic<std::uint64_t> m_missedMicroseconds{0};
    std::atomic<bool> m_missedAmidTraffic{false};
    bool m_shortMissShown = false;  // a short stall amid a stream has had its box
    std::uint64_t m_lostUnreported = 0;
    std::array<std::atomic<std::uint64_t>, MalformedKindCount> m_malformed{};
    std::atomic<std::uint64_t> m_exclusiveCount{0};
    ExclusiveBuffer m_exclusive{ExclusiveCapacity};
    bool m_malformedReported = false;
    std::mutex m_failureMutex;
    QString m_failure;  // set by the device's thread, guarded by m_failureMutex
    bool m_failureReported = false;
    bool m_delivering = false;
    bool m_deliverAgain = false;
    std::atomic<std::uint64_t> m_taken{0};  // messages dropped by handlers so far

    std::unique_ptr<Sink> m_sink;
    std::unique_ptr<MidiInputConnection> m_connection;
    QString m_openName;
};
