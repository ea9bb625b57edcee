#include "port/MidiInput.h"

#include "backends/MidiBackend.h"
#include "channel/OutgoingMessages.h"
#include "message/MidiStatus.h"
#include "message/ShortMessage.h"
#include "port/MidiPortErrors.h"
#include "thru/DeviceThru.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

// Both what every backend delivers and what a backend that passes messages on in its own thread
// asks of the port.
class MidiInput::Sink : public MidiInputSink, public DeviceThru {
public:
    explicit Sink(MidiInput* port) : m_port(port) {}

    std::uint64_t received(std::span<const std::uint8_t> bytes) noexcept override {
        // Nothing is taken before Start, nor once closing or Stop has begun.
        if (!receiving()) {
            return 0;
        }
        const InputEventKind kind = classifyInputEvent(bytes);
        if (kind == InputEventKind::SystemExclusive) {
            return queueExclusive(bytes);
        }
        if (isMalformed(kind)) {
            m_port->m_malformed[malformedIndex(kind)].fetch_add(1, std::memory_order_relaxed);
            m_port->postNotice();
            return 0;
        }
        return queue(bytes, false);
    }

    std::uint64_t receivedExclusive(std::span<const std::uint8_t> bytes) noexcept override {
        return receiving() ? queueExclusive(bytes) : 0;
    }

    void exclusiveTooLarge() noexcept override {
        if (receiving()) {
            m_port->countTooLarge();
        }
    }

    DeviceThru* deviceThru() noexcept override { return this; }

    std::uint64_t receivedShortMessage(std::span<const std::uint8_t> bytes,
                                       bool routed) noexcept override {
        return receiving() ? queue(bytes, routed) : 0;
    }

    bool receiving() const noexcept override {
        return m_port->m_receiving.load(std::memory_order_acquire);
    }

    std::uint64_t handled() const noexcept override {
        return m_port->m_taken.load(std::memory_order_acquire);
    }

    ThruRules rules() const noexcept override {
        return ThruRules::unpacked(m_port->m_thruRules.load(std::memory_order_acquire));
    }

    void cycleEnded() noexcept override {
        // The notes passed on wake the window at most once a screen frame: waking it takes
        // more than looking, and at every cycle of a flood that is most of what it does. A
        // cycle comes every few milliseconds whatever arrives, so the last notes of a burst
        // are shown a frame later at most.
        const std::uint64_t total = m_port->m_passedNoteTotal.load(std::memory_order_relaxed);
        if (total == m_wokenForTotal) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - m_wokenAt < PassedNotesWakeInterval) {
            return;
        }
        m_wokenForTotal = total;
        m_wokenAt = now;
        m_port->postNotice();
    }

    void missed(std::uint64_t cycles, std::uint64_t microseconds,
                bool amidTraffic) noexcept override {
        // Said once what was queued before it has been handled, also amid a stream that
        // never lets the queue run empty.
        m_port->m_missedAfter.store(m_port->m_pushed.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
        m_port->m_missedStalls.fetch_add(1, std::memory_order_relaxed);
        m_port->m_missedCycles.fetch_add(cycles, std::memory_order_relaxed);
        m_port->m_missedMicroseconds.fetch_add(microseconds, std::memory_order_relaxed);
        if (amidTraffic) {
            m_port->m_missedAmidTraffic.store(true, std::memory_order_relaxed);
        }
        m_port->postNotice();
    }

    void lost(std::uint64_t count) noexcept override {
        if (count == 0 || !m_port->m_receiving.load(std::memory_order_acquire)) {
            return;
        }
        m_port->m_lostCount.fetch_add(count, std::memory_order_relaxed);
        m_port->postNotice();
    }

    void failed(const QString& reason) noexcept override {
        {
            std::lock_guard lock(m_port->m_failureMutex);
            if (!m_port->m_failure.isEmpty()) {
                return;
            }
            m_port->m_failure = reason.isEmpty() ? QStringLiteral("the device went away") : reason;
        }
        m_port->postNotice();
    }

private:
    static constexpr std::chrono::milliseconds PassedNotesWakeInterval{16};

    // The bytes go first, then the queue entry that names them, so the window thread finds
    // them when it comes to it.
    std::uint64_t queueExclusive(std::span<const std::uint8_t> bytes) noexcept {
        if (bytes.size() > DefaultMaxExclusiveSize) {
            // No output of the window's path takes it.
            m_port->countTooLarge();
            return 0;
        }
        std::uint64_t number = 0;
        const auto place = QueuedMessage::from(std::array{MidiStatus::SystemExclusive});
        if (m_port->m_queue->pushExclusive(place, bytes)) {
            m_port->m_exclusiveCount.fetch_add(1, std::memory_order_relaxed);
            number = m_port->m_pushed.fetch_add(1, std::memory_order_relaxed) + 1;
        } else {
            m_port->m_lostCount.fetch_add(1, std::memory_order_relaxed);
        }
        m_port->postNotice();
        return number;
    }

    std::uint64_t queue(std::span<const std::uint8_t> bytes, bool routed) noexcept {
        if (routed) {
            m_port->passedOn(bytes);
            return 0;
        }
        std::uint64_t number = 0;
        if (m_port->m_queue->push(QueuedMessage::from(bytes))) {
            number = m_port->m_pushed.fetch_add(1, std::memory_order_relaxed) + 1;
        } else {
            m_port->m_lostCount.fetch_add(1, std::memory_order_relaxed);
        }
        m_port->postNotice();
        return number;
    }

    MidiInput* m_port;
    // The device's thread's own.
    std::uint64_t m_wokenForTotal = 0;
    std::chrono::steady_clock::time_point m_wokenAt{};
};

MidiInput::MidiInput(std::shared_ptr<MidiDeviceRegistry> devices, std::size_t queueCapacity,
                     QObject* parent)
    : MidiPort(std::move(devices), Direction::Input, parent),
      m_queue(MessageRing::create(queueCapacity, ExclusiveCapacity)),
      m_sink(std::make_unique<Sink>(this)) {
    connect(&m_waker, &ThreadWaker::woken, this, &MidiInput::deliver);
    // Said once what arrived before has been delivered, as every report is.
    m_stallSummaryTimer.setSingleShot(true);
    connect(&m_stallSummaryTimer, &QTimer::timeout, this, &MidiInput::postNotice);
}

MidiInput::~MidiInput() {
    m_receiving.store(false);
    m_connection.reset();  // no more calls from the device's thread after this
}

bool MidiInput::carryOut(std::int16_t command) {
    switch (command) {
        case CommandDrop:
            drop();
            return true;
        case CommandStart:
            start();
            return true;
        case CommandStop:
            m_receiving.store(false, std::memory_order_release);
            return true;
        default:
            return false;
    }
}

QString MidiInput::DeviceName() {
    const auto* entry = selectedEntry();
    return entry ? entry->device.name : QString();
}

std::size_t MidiInput::waiting() const {
    return m_queue ? m_queue->size() : 0;
}

std::int16_t MidiInput::QueuedCount() const {
    return static_cast<std::int16_t>(
        std::min<std::size_t>(waiting(), std::numeric_limits<std::int16_t>::max()));
}

std::int16_t MidiInput::field(std::size_t index) const {
    if (waiting() == 0) {
        return 0;
    }
    return m_queue->front().bytes[index];
}

bool MidiInput::Routed() const {
    return waiting() > 0 && m_queue->front().routed;
}

bool MidiInput::IsExclusive() const {
    return waiting() > 0 && m_queue->frontExclusiveSize() > 0;
}

void MidiInput::publishThruRules(const ThruRules& rules) {
    m_thruRules.store(rules.packed(), std::memory_order_release);
}

void MidiInput::open() {
    // An opened port receives nothing until Start, also when it was receiving before.
    m_receiving.store(false, std::memory_order_release);
    const auto* entry = deviceToOpen();
    if (!entry) {
        return;
    }
    if (!m_queue) {
        raise(MidiPortError::OpenFailed,
              tr("Could not open the MIDI input \"%1\": there is no memory for its queue.")
                  .arg(entry->device.name));
        return;
    }
    m_connection.reset();
    {
        std::lock_guard lock(m_failureMutex);
        m_failure.clear();
    }
    m_failureReported = false;
    QString error;
    auto connection = entry->backend->openInput(entry->device, m_sink.get(), &error);
    if (!connection) {
        raise(MidiPortError::OpenFailed,
              tr("Could not open the MIDI input \"%1\": %2").arg(entry->device.name, error));
        return;
    }
    m_connection = std::move(connection);
    m_openName = entry->device.name;
    m_openClock = m_connection->clockName();
    numberOpened();
}

void MidiInput::close() {
    // Messages already queued stay and are still delivered.
    m_receiving.store(false, std::memory_order_release);
    m_connection.reset();
}

void MidiInput::start() {
    if (!m_connection) {
        raise(MidiPortError::StartFailed, tr("Cannot start receiving: no MIDI input is open."));
        return;
    }
    m_receiving.store(true, std::memory_order_release);
}

std::vector<std::uint8_t> MidiInput::Exclusive() const {
    if (!IsExclusive()) {
        return {};
    }
    std::vector<std::uint8_t> bytes(m_queue->frontExclusiveSize());
    m_queue->copyFrontExclusive(bytes);
    return bytes;
}

void MidiInput::countExclusiveTooLarge() {
    countTooLarge();
}

void MidiInput::countTooLarge() noexcept {
    m_malformed[malformedIndex(InputEventKind::ExclusiveTooLarge)].fetch_add(
        1, std::memory_order_relaxed);
    postNotice();
}

void MidiInput::drop() {
    if (waiting() > 0) {
        m_queue->pop();
        m_taken.fetch_add(1, std::memory_order_release);
    }
}

void MidiInput::postNotice() noexcept {
    m_waker.wake();
}

void MidiInput::passedOn(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t kind = MidiStatus::kindOf(bytes[0]);
    if ((kind != MidiStatus::NoteOn && kind != MidiStatus::NoteOff) || bytes.size() != 3) {
        // Only the device's thread writes it: no read-modify-write needed.
        m_passedQuietly.store(m_passedQuietly.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
        return;
    }
    const std::size_t channel = MidiStatus::channelOf(bytes[0]);
    std::atomic<std::uint64_t>& count = m_passedNoteCounts[channel];
    const std::uint64_t stamp = count.load(std::memory_order_relaxed) + 1;
    const bool down = kind == MidiStatus::NoteOn && bytes[2] > 0;
    m_passedNotes[channel * NotesPerChannel + bytes[1]].store((stamp << 1) | (down ? 1 : 0),
                                                              std::memory_order_relaxed);
    count.store(stamp, std::memory_order_release);
    m_passedNoteTotal.store(m_passedNoteTotal.load(std::memory_order_relaxed) + 1,
                            std::memory_order_release);
    // The window is woken when the cycle ends (Sink::cycleEnded).
}

void MidiInput::deliver() {
    if (m_delivering) {
        // A handler waits in a nested event loop (a message box): the outer delivery goes on.
        m_deliverAgain = true;
        return;
    }
    const std::uint64_t takenBefore = m_taken.load(std::memory_order_relaxed);
    m_delivering = true;
    if (waiting() > 0 || passedNotesWaiting()) {
        emit MessagesWaiting();
    }
    m_delivering = false;
    // A handler that took nothing is not called again until more arrives: re-posting for it
    // would only spin.
    const bool handlerTookSome = m_taken.load(std::memory_order_relaxed) != takenBefore;
    const bool settled = waiting() == 0 || !handlerTookSome;

    if (settled) {
        // Reported once what came before has been passed on.
        reportFailure();
        reportLoss();
        reportMissed();
        reportMalformed();
    } else if (m_taken.load(std::memory_order_relaxed) >=
                   m_missedAfter.load(std::memory_order_relaxed) &&
               (m_missedCycles.load(std::memory_order_relaxed) > 0 || m_gathered.stalls > 0)) {
        reportMissed();
    }

    // Messages left by a handler that took only part of them get a new notice.
    if (std::exchange(m_deliverAgain, false) || (waiting() > 0 && handlerTookSome)) {
        postNotice();
    }
}

void MidiInput::reportFailure() {
    QString failure;
    {
        std::lock_guard lock(m_failureMutex);
        if (!m_failureReported && !m_failure.isEmpty()) {
            failure = m_failure;
            m_failureReported = true;
        }
    }
    if (!failure.isEmpty()) {
        raise(MidiPortError::DeviceFailed,
              tr("The MIDI input \"%1\" stopped working: %2").arg(m_openName, failure));
    }
}

void MidiInput::reportLoss() {
    // Called once the queue has run empty: the total of a flood is known only when it is over.
    m_lostUnreported += m_lostCount.exchange(0, std::memory_order_relaxed);
    if (m_lostUnreported == 0) {
        return;
    }
    const auto lost = std::exchange(m_lostUnreported, 0);
    const QString count = lost == 1 ? tr("1 MIDI message") : tr("%1 MIDI messages").arg(lost);
    raise(MidiPortError::MessagesLost,
          tr("%1 from \"%2\" were lost: they arrived faster than they could be passed "
             "on.")
              .arg(count, m_openName));
}

namespace {

// "40 ms" under a second, "2.5 s" from one on: a short stall that cost messages must not read
// as nothing.
QString durationText(std::uint64_t microseconds) {
    if (microseconds < 1000000) {
        return QCoreApplication::translate("MidiInput", "%1 ms")
            .arg(std::max<std::uint64_t>((microseconds + 500) / 1000, 1));
    }
    return QCoreApplication::translate("MidiInput", "%1 s")
        .arg(static_cast<double>(microseconds) / 1e6, 0, 'f', 1);
}

// "5 cycles of the JACK server".
QString cyclesText(std::uint64_t cycles, const QString& clock) {
    const QString count = cycles == 1
                              ? QCoreApplication::translate("MidiInput", "1 cycle")
                              : QCoreApplication::translate("MidiInput", "%1 cycles").arg(cycles);
    return clock.isEmpty() ? count
                           : QCoreApplication::translate("MidiInput", "%1 of %2").arg(count, clock);
}

}  // namespace

void MidiInput::reportMissed() {
    const std::uint64_t stalls = m_missedStalls.exchange(0, std::memory_order_relaxed);
    const std::uint64_t cycles = m_missedCycles.exchange(0, std::memory_order_relaxed);
    const std::uint64_t microseconds = m_missedMicroseconds.exchange(0, std::memory_order_relaxed);
    const bool amidTraffic = m_missedAmidTraffic.exchange(false, std::memory_order_relaxed);
    if (cycles > 0) {
        // The server says nothing of what a client missed: what arrived meanwhile may be gone,
        // or the whole graph stood still with us and nothing was. A few cycles go missing
        // whenever the server waits for a client that quit or is late; when nothing was
        // flowing, nothing was lost that anyone would miss, and that is told without a box.
        // A stall amid a stream, or a long one, is said: the first at once, those after it
        // gathered and said with their total at most every StallSummaryInterval.
        const bool longMiss =
            microseconds >= static_cast<std::uint64_t>(std::chrono::microseconds(LongMiss).count());
        // Stalls that came before the window thread got here are said together.
        const QString how =
            stalls > 1 ? tr("%1 times, for %2 in all (%3),")
                             .arg(stalls)
                             .arg(durationText(microseconds), cyclesText(cycles, m_openClock))
                       : tr("For %1 (%2)")
                             .arg(durationText(microseconds), cyclesText(cycles, m_openClock));
        const QString said =
            tr("%1 Velmoro did not run: what arrived at \"%2\" then may be lost%3. The computer "
               "was too busy, or Velmoro was stopped.")
                .arg(
                    how, m_openName,
                    amidTraffic ? tr("; messages were arriving just before and after") : QString());
        bool deviceFailed = false;
        {
            std::lock_guard lock(m_failureMutex);
            deviceFailed = !m_failure.isEmpty();
        }
        // A device that went away is said by its own box; the cycles its going held up (the
        // server stopping, a client that quit) are part of it.
        if ((!amidTraffic && !longMiss) || deviceFailed) {
            raise(MidiPortError::Notice, said);
        } else if (!m_stallShown) {
            m_stallShown = true;
            m_sinceStallSaid.start();
            raise(MidiPortError::MessagesLost, said);
        } else {
            if (m_gathered.stalls == 0) {
                m_gathered.deviceName = m_openName;
                m_gathered.clock = m_openClock;
            }
            m_gathered.stalls += std::max<std::uint64_t>(stalls, 1);
            m_gathered.cycles += cycles;
            m_gathered.microseconds += microseconds;
        }
    }
    reportGatheredStalls();
}

void MidiInput::reportGatheredStalls() {
    if (m_gathered.stalls == 0) {
        return;
    }
    const auto interval = std::chrono::milliseconds(StallSummaryInterval).count();
    const qint64 waited = m_sinceStallSaid.elapsed();
    if (waited < interval) {
        if (!m_stallSummaryTimer.isActive()) {
            m_stallSummaryTimer.start(static_cast<int>(interval - waited));
        }
        return;
    }
    const QString text = stallSummaryText();
    m_gathered = {};
    m_sinceStallSaid.start();
    raise(MidiPortError::MessagesLost, text);
}

QString MidiInput::stallSummaryText() const {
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

std::uint64_t MidiInput::malformedCount(InputEventKind kind) const {
    return isMalformed(kind) ? m_malformed[malformedIndex(kind)].load(std::memory_order_relaxed)
                             : 0;
}

std::uint64_t MidiInput::malformedCount() const {
    std::uint64_t total = 0;
    for (const auto& count : m_malformed) {
        total += count.load(std::memory_order_relaxed);
    }
    return total;
}

void MidiInput::reportMalformed() {
    // Once in the port's life: a device that sends garbage would otherwise keep a box up.
    if (m_malformedReported || malformedCount() == 0) {
        return;
    }
    m_malformedReported = true;
    raise(MidiPortError::MalformedInput, malformedText());
}

QString MidiInput::malformedText() const {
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
    const std::uint64_t tooLarge =
        m_malformed[malformedIndex(InputEventKind::ExclusiveTooLarge)].load(
            std::memory_order_relaxed);
    if (total == 1) {
        const QString why =
            tooLarge == 1 ? tr("it is larger than the output takes") : tr("it is not valid MIDI");
        return tr("A message from \"%1\" was dropped because %2 (%3). Any more will be dropped "
                  "without another warning.")
            .arg(m_openName, why, what);
    }
    const QString why = tooLarge == total ? tr("they are larger than the output takes")
                        : tooLarge > 0    ? tr("they are not valid MIDI or larger than the "
                                                  "output takes")
                                          : tr("they are not valid MIDI");
    return tr("%1 messages from \"%2\" were dropped because %3 (%4). Any more will be dropped "
              "without another warning.")
        .arg(total)
        .arg(m_openName, why, what);
}
