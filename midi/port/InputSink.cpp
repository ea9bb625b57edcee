#include "port/InputSink.h"

#include "message/InputEventKind.h"
#include "message/MidiStatus.h"

InputSink::InputSink(std::size_t queueCapacity)
    : m_queue(MessageRing::create(queueCapacity, ExclusiveCapacity)) {}

void InputSink::wake() noexcept {
    m_waker.wake();
}

std::uint64_t InputSink::received(std::span<const std::uint8_t> bytes) noexcept {
    // Nothing is taken before Start, nor once closing or Stop has begun.
    if (!receiving()) {
        return 0;
    }
    const InputEventKind kind = classifyInputEvent(bytes);
    if (kind == InputEventKind::SystemExclusive) {
        return queueExclusive(bytes);
    }
    if (isMalformed(kind)) {
        m_ledger.countMalformed(kind);
        wake();
        return 0;
    }
    return queueShort(bytes);
}

std::uint64_t InputSink::receivedExclusive(std::span<const std::uint8_t> bytes) noexcept {
    return receiving() ? queueExclusive(bytes) : 0;
}

void InputSink::exclusiveTooLarge() noexcept {
    if (receiving()) {
        countTooLarge();
    }
}

void InputSink::countTooLarge() noexcept {
    m_ledger.countMalformed(InputEventKind::ExclusiveTooLarge);
    wake();
}

std::uint64_t InputSink::receivedShortMessage(std::span<const std::uint8_t> bytes,
                                              bool routed) noexcept {
    if (!receiving()) {
        return 0;
    }
    if (routed) {
        passedOn(bytes);
        return 0;
    }
    return queueShort(bytes);
}

void InputSink::lost(std::uint64_t count) noexcept {
    if (count == 0 || !receiving()) {
        return;
    }
    m_ledger.countLost(count);
    wake();
}

void InputSink::failed(const QString& reason) noexcept {
    if (m_ledger.failed(reason)) {
        wake();
    }
}

void InputSink::cycleEnded() noexcept {
    // The notes passed on wake the window at most once a screen frame: waking it takes more
    // than looking, and at every cycle of a flood that is most of what it does. A cycle comes
    // every few milliseconds whatever arrives, so the last notes of a burst are shown a frame
    // later at most.
    const std::uint64_t total = m_passedNoteTotal.load(std::memory_order_relaxed);
    if (total == m_wokenForTotal) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - m_wokenAt < PassedNotesWakeInterval) {
        return;
    }
    m_wokenForTotal = total;
    m_wokenAt = now;
    wake();
}

void InputSink::missed(std::uint64_t cycles, std::uint64_t microseconds,
                       bool amidTraffic) noexcept {
    m_ledger.countMissed(cycles, microseconds, amidTraffic,
                         m_pushed.load(std::memory_order_relaxed));
    wake();
}

// The bytes go first, then the queue entry that names them, so the window thread finds them
// when it comes to it.
std::uint64_t InputSink::queueExclusive(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() > DefaultMaxExclusiveSize) {
        countTooLarge();  // no output of the window's path takes it
        return 0;
    }
    std::uint64_t number = 0;
    const auto place = QueuedMessage::from(std::array{MidiStatus::SystemExclusive});
    if (m_queue && m_queue->pushExclusive(place, bytes)) {
        m_exclusiveCount.fetch_add(1, std::memory_order_relaxed);
        number = m_pushed.fetch_add(1, std::memory_order_relaxed) + 1;
    } else {
        m_ledger.countLost(1);
    }
    wake();
    return number;
}

std::uint64_t InputSink::queueShort(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t number = 0;
    if (m_queue && m_queue->push(QueuedMessage::from(bytes))) {
        number = m_pushed.fetch_add(1, std::memory_order_relaxed) + 1;
    } else {
        m_ledger.countLost(1);
    }
    wake();
    return number;
}

void InputSink::passedOn(std::span<const std::uint8_t> bytes) noexcept {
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
    // The window is woken when the cycle ends (cycleEnded).
}

void InputSink::drop() {
    if (m_queue && !m_queue->empty()) {
        m_queue->pop();
        m_taken.fetch_add(1, std::memory_order_release);
    }
}
