#pragma once

#include "message/InputEventKind.h"
#include "port/MidiPortErrors.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

/// What went wrong on a port's device and how it is said: messages lost, the device's cycles
/// missed (stalls), malformed input and the device stopping, counted from any thread and said
/// on the window thread, each in its own words and no more often than its rule allows. The input
/// and the output port each keep one.
///
/// Counting is real-time safe (no lock, no allocation, no wait), but for failed(), which keeps
/// the device's words.
class ReportLedger : public QObject {
    Q_OBJECT

public:
    enum class Side { Input, Output };
    using Raise = std::function<void(MidiPortError, const QString&)>;

    /// Stalls after the first one said are gathered and said at most this often, with their
    /// total, unless setStallSummaryInterval() says otherwise.
    static constexpr std::chrono::seconds DefaultStallSummaryInterval{5};
    /// An output's losses are said once none has come for this long: a burst, once.
    static constexpr std::chrono::milliseconds QuietAfterLoss{250};

    /// raise says a report; lookAgain asks for the reports to be looked at again on the window
    /// thread (the input delivers first, and then calls the report functions below).
    explicit ReportLedger(Side side, Raise raise = {}, std::function<void()> lookAgain = {},
                          QObject* parent = nullptr);
    /// The port that says the reports, as the constructor takes it; none: nothing is said any
    /// more (the port is gone, while a device's thread may still count).
    void tellPort(Raise raise, std::function<void()> lookAgain);

    void setStallSummaryInterval(std::chrono::milliseconds interval) { m_stallInterval = interval; }
    std::chrono::milliseconds stallSummaryInterval() const { return m_stallInterval; }

    // Any thread.
    void countLost(std::uint64_t count) noexcept;
    void countMalformed(InputEventKind kind) noexcept;
    /// The device could not run for so many of its server's cycles, so long, after queuedBefore
    /// messages were queued; amidTraffic: messages came just before and after.
    void countMissed(std::uint64_t cycles, std::uint64_t microseconds, bool amidTraffic,
                     std::uint64_t queuedBefore) noexcept;
    /// The device stopped working; the first reason is kept until it is said. Not real-time
    /// safe. Returns whether it was the first.
    bool failed(const QString& reason) noexcept;

    // Window thread.
    /// A device was opened under this name, its cycles those of clock ("the JACK server"; empty
    /// for none): a failure of the one before is forgotten.
    void opened(const QString& deviceName, const QString& clock = {});
    void setClock(const QString& clock) { m_clock = clock; }
    bool hasFailed();
    /// Whether the device's failure has been said (it said it went, or a send found it gone).
    bool failureSaid() const { return m_failureSaid; }
    /// Says the device's failure once per opened device: the one it told of, or reason.
    void sayFailure(const QString& reason = {});
    /// Says the input's losses since they were last said; for when its queue has run empty.
    void sayInputLoss();
    /// The output was told of a loss or a failure: the failure is said at once while open, the
    /// losses once a burst is over (QuietAfterLoss without one).
    void lookAtOutput(bool open);
    /// The output let go of its device, which loses nothing more: what it lost (while closing
    /// too) is said now, under its name, and the next device starts with none lost and no wait.
    void outputLetGo();
    /// Says the stalls counted, by their rule, once the window has handled taken messages.
    void sayStalls();
    /// Whether stalls wait to be said and what was queued before them is handled.
    bool stallsDue(std::uint64_t taken) const;
    /// Says the first malformed input of the port's life; later ones are only counted.
    void sayMalformed();

    std::uint64_t malformedCount(InputEventKind kind) const;
    std::uint64_t malformedCount() const;

private:
    void say(MidiPortError code, const QString& text);
    void sayOutputLoss();
    /// Says the output's losses not said yet; nothing when there are none.
    void sayUnsaidOutputLoss();
    /// The losses since they were last said, in words ("3 MIDI messages"); empty for none.
    QString takeUnsaidLosses();
    void sayGatheredStalls();
    QString stallSummaryText() const;
    /// The quiet stalls, as a sentence that follows a stall said; empty for none.
    QString quietStallsText() const;
    /// text, with the quiet stalls counted into it, which are then said.
    QString withQuietStalls(const QString& text);
    QString malformedText() const;

    const Side m_side;
    Raise m_raise;
    std::function<void()> m_lookAgain;
    QString m_deviceName;
    QString m_clock;

    std::atomic<std::uint64_t> m_lost{0};  // every loss so far
    std::uint64_t m_lostSaid = 0;
    std::uint64_t m_lostChecked = 0;  // the output's, when the quiet began
    QTimer m_quietTimer;

    std::atomic<std::uint64_t> m_missedCycles{0};
    std::atomic<std::uint64_t> m_missedMicroseconds{0};
    std::atomic<std::uint64_t> m_missedStalls{0};
    std::atomic<std::uint64_t> m_missedAfter{0};
    std::atomic<bool> m_missedAmidTraffic{false};
    bool m_stallShown = false;  // a stall that may have cost messages has been said
    // Stalls since the last one said, to be said together once the interval has passed.
    struct GatheredStalls {
        std::uint64_t stalls = 0;
        std::uint64_t cycles = 0;
        std::uint64_t microseconds = 0;
        QString deviceName;
        QString clock;
    } m_gathered;
    // Stalls that cost nothing known (nothing arriving around them, none lost at the queue),
    // counted into the next stall said rather than given a box of their own.
    struct QuietStalls {
        std::uint64_t stalls = 0;
        std::uint64_t cycles = 0;
        std::uint64_t microseconds = 0;
    } m_quiet;
    std::uint64_t m_lostAtStallLook = 0;  // the losses counted when stalls were last looked at
    std::chrono::milliseconds m_stallInterval = DefaultStallSummaryInterval;
    QElapsedTimer m_sinceStallSaid;
    QTimer m_stallSummaryTimer;

    std::array<std::atomic<std::uint64_t>, MalformedKindCount> m_malformed{};
    bool m_malformedSaid = false;

    std::mutex m_failureMutex;
    QString m_failure;  // guarded by m_failureMutex
    bool m_failureSaid = false;
};
