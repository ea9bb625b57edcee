#include "port/ReportLedger.h"

#include <QStringList>

#include <algorithm>
#include <utility>

ReportLedger::ReportLedger(Side side, Raise raise, std::function<void()> lookAgain, QObject* parent)
    : QObject(parent), m_side(side), m_raise(std::move(raise)), m_lookAgain(std::move(lookAgain)) {
    // Said once what arrived before has been delivered, as every report is.
    m_stallSummaryTimer.setSingleShot(true);
    connect(&m_stallSummaryTimer, &QTimer::timeout, this, [this] {
        if (m_lookAgain) {
            m_lookAgain();
        }
    });
    m_quietTimer.setSingleShot(true);
    m_quietTimer.setInterval(QuietAfterLoss);
    connect(&m_quietTimer, &QTimer::timeout, this, &ReportLedger::sayOutputLoss);
}

void ReportLedger::tellPort(Raise raise, std::function<void()> lookAgain) {
    m_raise = std::move(raise);
    m_lookAgain = std::move(lookAgain);
}

void ReportLedger::say(MidiPortError code, const QString& text) {
    if (m_raise) {
        m_raise(code, text);
    }
}

void ReportLedger::countLost(std::uint64_t count) noexcept {
    m_lost.fetch_add(count, std::memory_order_relaxed);
}

void ReportLedger::countMalformed(InputEventKind kind) noexcept {
    m_malformed[malformedIndex(kind)].fetch_add(1, std::memory_order_relaxed);
}

void ReportLedger::countMissed(std::uint64_t cycles, std::uint64_t microseconds, bool amidTraffic,
                               std::uint64_t queuedBefore) noexcept {
    // Said once what was queued before it has been handled, also amid a stream that never lets
    // the queue run empty.
    m_missedAfter.store(queuedBefore, std::memory_order_relaxed);
    m_missedStalls.fetch_add(1, std::memory_order_relaxed);
    m_missedCycles.fetch_add(cycles, std::memory_order_relaxed);
    m_missedMicroseconds.fetch_add(microseconds, std::memory_order_relaxed);
    if (amidTraffic) {
        m_missedAmidTraffic.store(true, std::memory_order_relaxed);
    }
}

bool ReportLedger::failed(const QString& reason) noexcept {
    std::lock_guard lock(m_failureMutex);
    if (!m_failure.isEmpty()) {
        return false;
    }
    m_failure = reason.isEmpty() ? QStringLiteral("the device went away") : reason;
    return true;
}

void ReportLedger::opened(const QString& deviceName, const QString& clock) {
    m_deviceName = deviceName;
    m_clock = clock;
    {
        std::lock_guard lock(m_failureMutex);
        m_failure.clear();
    }
    m_failureSaid = false;
}

bool ReportLedger::hasFailed() {
    std::lock_guard lock(m_failureMutex);
    return !m_failure.isEmpty();
}

void ReportLedger::sayFailure(const QString& reason) {
    // One report per opened device, not one per message, whether the device said it went or a
    // send found it gone.
    if (m_failureSaid) {
        return;
    }
    QString said = reason;
    if (said.isEmpty()) {
        std::lock_guard lock(m_failureMutex);
        said = m_failure;
    }
    if (said.isEmpty()) {
        return;
    }
    m_failureSaid = true;
    say(MidiPortError::DeviceFailed,
        m_side == Side::Input
            ? tr("The MIDI input \"%1\" stopped working: %2").arg(m_deviceName, said)
            : tr("The MIDI output \"%1\" stopped working: %2").arg(m_deviceName, said));
}

QString ReportLedger::takeUnsaidLosses() {
    const std::uint64_t lost = m_lost.load(std::memory_order_relaxed);
    const std::uint64_t count = lost - std::exchange(m_lostSaid, lost);
    if (count == 0) {
        return {};
    }
    return count == 1 ? tr("1 MIDI message") : tr("%1 MIDI messages").arg(count);
}

void ReportLedger::sayInputLoss() {
    // Called once the queue has run empty: the total of a flood is known only when it is over.
    const QString messages = takeUnsaidLosses();
    if (messages.isEmpty()) {
        return;
    }
    say(MidiPortError::MessagesLost,
        tr("%1 from \"%2\" were lost: they arrived faster than they could be passed "
           "on.")
            .arg(messages, m_deviceName));
}

void ReportLedger::lookAtOutput(bool open) {
    if (open && hasFailed()) {
        sayFailure();
    }
    if (!m_quietTimer.isActive()) {
        m_lostChecked = m_lost.load(std::memory_order_relaxed);
        m_quietTimer.start();
    }
}

void ReportLedger::sayOutputLoss() {
    const std::uint64_t lost = m_lost.load(std::memory_order_relaxed);
    if (lost != m_lostChecked) {
        m_lostChecked = lost;  // the burst goes on: its total is known when it is over
        m_quietTimer.start();
        return;
    }
    sayUnsaidOutputLoss();
}

void ReportLedger::outputLetGo() {
    // A device let go of loses nothing more, so its burst is over. Said later, under the next
    // device's name, it would blame that one.
    m_quietTimer.stop();
    m_lostChecked = m_lost.load(std::memory_order_relaxed);
    sayUnsaidOutputLoss();
}

void ReportLedger::sayUnsaidOutputLoss() {
    const QString messages = takeUnsaidLosses();
    if (messages.isEmpty()) {
        return;
    }
    say(MidiPortError::OutputOverflow,
        tr("%1 could not be sent to \"%2\": more came at once than it takes in. "
           "They were lost.")
            .arg(messages, m_deviceName));
}

namespace {

// "40 ms" under a second, "2.5 s" from one on: a short stall that cost messages must not read
// as nothing.
QString durationText(std::uint64_t microseconds) {
    if (microseconds < 1000000) {
        return ReportLedger::tr("%1 ms").arg(
            std::max<std::uint64_t>((microseconds + 500) / 1000, 1));
    }
    return ReportLedger::tr("%1 s").arg(static_cast<double>(microseconds) / 1e6, 0, 'f', 1);
}

// "5 cycles of the JACK server".
QString cyclesText(std::uint64_t cycles, const QString& clock) {
    const QString count =
        cycles == 1 ? ReportLedger::tr("1 cycle") : ReportLedger::tr("%1 cycles").arg(cycles);
    return clock.isEmpty() ? count : ReportLedger::tr("%1 of %2").arg(count, clock);
}

}  // namespace

bool ReportLedger::stallsDue(std::uint64_t taken) const {
    return taken >= m_missedAfter.load(std::memory_order_relaxed) &&
           (m_missedCycles.load(std::memory_order_relaxed) > 0 || m_gathered.stalls > 0);
}

void ReportLedger::sayStalls() {
    const std::uint64_t stalls = m_missedStalls.exchange(0, std::memory_order_relaxed);
    const std::uint64_t cycles = m_missedCycles.exchange(0, std::memory_order_relaxed);
    const std::uint64_t microseconds = m_missedMicroseconds.exchange(0, std::memory_order_relaxed);
    const bool amidTraffic = m_missedAmidTraffic.exchange(false, std::memory_order_relaxed);
    // Whether the queue lost messages since stalls were last looked at: a stall then cost some.
    const std::uint64_t lost = m_lost.load(std::memory_order_relaxed);
    const bool queueLost = std::exchange(m_lostAtStallLook, lost) != lost;
    if (cycles > 0) {
        // The server says nothing of what a client missed: what arrived meanwhile may be gone,
        // or the whole graph stood still with us and nothing was. A few cycles go missing
        // whenever the server waits for a client that quit or is late. A stall amid a stream,
        // or one while the queue lost messages, is said: the first at once, those after it
        // gathered and said with their total at most once an interval. One that cost nothing
        // known (nothing arriving just before and after, nothing lost at the queue), however
        // long, gets no box of its own: it is told without one and counted into the next stall
        // said.
        const bool costNothingKnown = !amidTraffic && !queueLost;
        // Stalls that came before the window thread got here are said together.
        const QString how =
            stalls > 1
                ? tr("%1 times, for %2 in all (%3),")
                      .arg(stalls)
                      .arg(durationText(microseconds), cyclesText(cycles, m_clock))
                : tr("For %1 (%2)").arg(durationText(microseconds), cyclesText(cycles, m_clock));
        const QString said =
            tr("%1 Velmoro did not run: what arrived at \"%2\" then may be lost%3. The computer "
               "was too busy, or Velmoro was stopped.")
                .arg(
                    how, m_deviceName,
                    amidTraffic ? tr("; messages were arriving just before and after") : QString());
        // A device that went away is said by its own box; the cycles its going held up (the
        // server stopping, a client that quit) are part of it.
        if (hasFailed()) {
            say(MidiPortError::Notice, said);
        } else if (costNothingKnown) {
            say(MidiPortError::Notice, said);
            m_quiet.stalls += std::max<std::uint64_t>(stalls, 1);
            m_quiet.cycles += cycles;
            m_quiet.microseconds += microseconds;
        } else if (!m_stallShown) {
            m_stallShown = true;
            m_sinceStallSaid.start();
            say(MidiPortError::MessagesLost, withQuietStalls(said));
        } else {
            if (m_gathered.stalls == 0) {
                m_gathered.deviceName = m_deviceName;
                m_gathered.clock = m_clock;
            }
            m_gathered.stalls += std::max<std::uint64_t>(stalls, 1);
            m_gathered.cycles += cycles;
            m_gathered.microseconds += microseconds;
        }
    }
    sayGatheredStalls();
}

void ReportLedger::sayGatheredStalls() {
    if (m_gathered.stalls == 0) {
        return;
    }
    const qint64 interval = m_stallInterval.count();
    const qint64 waited = m_sinceStallSaid.elapsed();
    if (waited < interval) {
        if (!m_stallSummaryTimer.isActive()) {
            m_stallSummaryTimer.start(static_cast<int>(interval - waited));
        }
        return;
    }
    const QString text = withQuietStalls(stallSummaryText());
    m_gathered = {};
    m_sinceStallSaid.start();
    say(MidiPortError::MessagesLost, text);
}

QString ReportLedger::quietStallsText() const {
    if (m_quiet.stalls == 0) {
        return {};
    }
    const QString what =
        m_quiet.stalls == 1
            ? tr("1 stall of %1 (%2)")
                  .arg(durationText(m_quiet.microseconds), cyclesText(m_quiet.cycles, m_clock))
            : tr("%1 stalls, %2 in all (%3),")
                  .arg(m_quiet.stalls)
                  .arg(durationText(m_quiet.microseconds), cyclesText(m_quiet.cycles, m_clock));
    return tr("Besides, %1 came while nothing was arriving and cost nothing known.").arg(what);
}

QString ReportLedger::withQuietStalls(const QString& text) {
    const QString quiet = quietStallsText();
    m_quiet = {};
    return quiet.isEmpty() ? text : text + u' ' + quiet;
}

QString ReportLedger::stallSummaryText() const {
    const GatheredStalls& g = m_gathered;
    const QString what =
        g.stalls == 1 ? tr("1 more stall of %1 (%2)")
                            .arg(durationText(g.microseconds), cyclesText(g.cycles, g.clock))
                      : tr("%1 more stalls, %2 in all (%3)")
                            .arg(g.stalls)
                            .arg(durationText(g.microseconds), cyclesText(g.cycles, g.clock));
    return tr("Since then, %1: what arrived at \"%2\" while Velmoro did not run may be lost. The "
              "computer is too busy.")
        .arg(what, g.deviceName);
}

std::uint64_t ReportLedger::malformedCount(InputEventKind kind) const {
    return isMalformed(kind) ? m_malformed[malformedIndex(kind)].load(std::memory_order_relaxed)
                             : 0;
}

std::uint64_t ReportLedger::malformedCount() const {
    std::uint64_t total = 0;
    for (const auto& count : m_malformed) {
        total += count.load(std::memory_order_relaxed);
    }
    return total;
}

void ReportLedger::sayMalformed() {
    // Once in the port's life: a device that sends garbage would otherwise keep a box up.
    if (m_malformedSaid || malformedCount() == 0) {
        return;
    }
    m_malformedSaid = true;
    say(MidiPortError::MalformedInput, malformedText());
}

QString ReportLedger::malformedText() const {
    // In the order of InputEventKind, from Empty on.
    static const std::array<const char*, MalformedKindCount> kinds{
        QT_TR_NOOP("%1 empty"),
        QT_TR_NOOP("%1 cut short"),
        QT_TR_NOOP("%1 too long"),
        QT_TR_NOOP("%1 with a value above 127"),
        QT_TR_NOOP("%1 without a status byte"),
        QT_TR_NOOP("%1 of an undefined type"),
        QT_TR_NOOP("%1 starting with an end of system exclusive"),
        QT_TR_NOOP("%1 unfinished system exclusive"),
        QT_TR_NOOP("%1 system exclusive larger than the output takes"),
    };
    QStringList parts;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < MalformedKindCount; ++i) {
        const std::uint64_t count = m_malformed[i].load(std::memory_order_relaxed);
        if (count > 0) {
            parts << tr(kinds[i]).arg(count);
            total += count;
        }
    }
    const QString what = parts.join(QStringLiteral(", "));
    const std::uint64_t tooLarge = malformedCount(InputEventKind::ExclusiveTooLarge);
    if (total == 1) {
        const QString why =
            tooLarge == 1 ? tr("it is larger than the output takes") : tr("it is not valid MIDI");
        return tr("A message from \"%1\" was dropped because %2 (%3). Any more will be dropped "
                  "without another warning.")
            .arg(m_deviceName, why, what);
    }
    const QString why = tooLarge == total ? tr("they are larger than the output takes")
                        : tooLarge > 0    ? tr("they are not valid MIDI or larger than the "
                                                  "output takes")
                                          : tr("they are not valid MIDI");
    return tr("%1 messages from \"%2\" were dropped because %3 (%4). Any more will be dropped "
              "without another warning.")
        .arg(total)
        .arg(m_deviceName, why, what);
}
