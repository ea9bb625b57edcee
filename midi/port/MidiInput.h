#pragma once

#include "message/InputEventKind.h"
#include "port/InputSink.h"
#include "port/MidiPort.h"
#include "port/ReportLedger.h"
#include "thru/ThruRules.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class MidiInputConnection;

/// The input port: its fields and commands, and the delivery of what the open device queued
/// (InputSink, on the device's thread) to the window thread, with the reports of its ledger.
///
/// The device's thread only appends to a bounded queue and wakes the window thread, which
/// emits MessagesWaiting. A handler may take only part of the queue; the rest gets a new
/// notice. A full queue drops the newest messages; their number is reported once through
/// ErrorRaised when the queue has run empty again. A device failure is reported once, after what
/// came before it.
///
/// What arrives is judged event by event (InputEventKind) before it is queued: short messages
/// and whole system exclusive messages are queued. A malformed event is dropped whole and
/// counted, and the first such drop of this port's life is reported once through ErrorRaised,
/// after the messages that came before it. Later ones are only counted. A system exclusive too
/// large for the output is dropped and counted the same way.
///
/// A system exclusive waits in the queue in its place among the short messages; its fields read
/// F0 0 0 and its bytes are in Exclusive().
class MidiInput : public MidiPort {
    Q_OBJECT

public:
    static constexpr std::int16_t CommandStart = 4;
    static constexpr std::int16_t CommandStop = 5;
    static constexpr std::int16_t CommandDrop = 6;
    static constexpr std::size_t DefaultQueueCapacity = 1u << 16;
    /// Bytes of system exclusive messages that may wait at once: four of the largest.
    static constexpr std::size_t ExclusiveCapacity = InputSink::ExclusiveCapacity;
    /// Stalls after the first one said are gathered and said at most this often, with their
    /// total, unless setStallSummaryInterval() says otherwise.
    static constexpr std::chrono::seconds StallSummaryInterval =
        ReportLedger::DefaultStallSummaryInterval;

    explicit MidiInput(std::shared_ptr<MidiDeviceRegistry> devices,
                       std::size_t queueCapacity = DefaultQueueCapacity, QObject* parent = nullptr);
    ~MidiInput() override;

    QString DeviceName();
    /// Whether DeviceIndex selects a port of another running copy of the program.
    bool DeviceIsAnotherInstance();
    /// Lists the devices anew.
    std::int16_t DeviceCount() { return listDevices(); }
    std::int16_t PortHandle() const { return m_connection ? handle() : 0; }
    /// The name of the device open now, as listed; empty while none is.
    QString openDeviceName() const { return m_connection ? m_openEntry.device.name : QString(); }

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
    void countExclusiveTooLarge() { m_sink->countTooLarge(); }

    /// Whether notes the device passed on itself wait for the window (takePassedNotes).
    bool passedNotesWaiting() const { return m_sink->passedNotesWaiting(); }
    /// Calls show(note, down) for every note of channel that the device passed on since the last
    /// call, once per note with its last state (down: a note on with a velocity above 0), and
    /// forgets those of the other channels: the window handles them as it would have when they
    /// came through the queue, by the channel selected now.
    template <typename Show>
    void takePassedNotes(std::int16_t channel, Show show) {
        m_sink->takePassedNotes(channel, show);
    }
    /// As above, for every channel: calls show(channel, note, down), so that the window can
    /// follow what sounds on the output as well as show what is on the selected channel.
    template <typename ShowOn>
    void takePassedNotes(ShowOn show) {
        m_sink->takePassedNotes(show);
    }
    /// Routed messages that were only counted: the window has nothing to do with them.
    std::uint64_t passedQuietlyCount() const { return m_sink->passedQuietlyCount(); }

    /// Publishes the rules by which a device that passes messages on itself decides; until the
    /// first call nothing is passed on that way.
    void publishThruRules(const ThruRules& rules) { m_sink->publishRules(rules); }

    /// Malformed events dropped since this port was made, of one kind or of every kind.
    std::uint64_t malformedCount(InputEventKind kind) const {
        return m_sink->ledger().malformedCount(kind);
    }
    std::uint64_t malformedCount() const { return m_sink->ledger().malformedCount(); }
    /// Whole system exclusive messages queued since this port was made.
    std::uint64_t exclusiveCount() const { return m_sink->exclusiveCount(); }

    /// How often stalls after the first one said are said together (StallSummaryInterval).
    void setStallSummaryInterval(std::chrono::milliseconds interval) {
        m_sink->ledger().setStallSummaryInterval(interval);
    }

signals:
    void MessagesWaiting();

private:
    std::size_t waiting() const;
    std::int16_t field(std::size_t index) const;
    void open() override;
    void close() override;
    bool carryOut(std::int16_t command) override;
    void start();
    void deliver();  // window thread
    void report();

    // Shared with a backend whose thread may still reach it once the connection has closed.
    const std::shared_ptr<InputSink> m_sink;
    ReportLedger& m_ledger;  // the sink's
    std::unique_ptr<MidiInputConnection> m_connection;
    MidiDeviceRegistry::Entry m_openEntry;  // the device open now
    // The device of an input closed while it received (every "Ok" closes and reopens it):
    // opened again, it receives from the first moment, before Start, so that nothing that
    // arrives in between is dropped.
    MidiDeviceRegistry::Entry m_resumeEntry;
    bool m_delivering = false;
    bool m_deliverAgain = false;
};
