#include "thru/ThruCore.h"

#include "backends/MidiBackend.h"
#include "message/InputEventKind.h"
#include "thru/DeviceThru.h"

void ThruCore::follow(MidiInputSink* sink, DeviceThru* thru) noexcept {
    m_sink = sink;
    m_thru = thru;
    m_until = 0;
}

bool ThruCore::releaseHold() noexcept {
    if (m_until == 0 || !m_thru || m_thru->handled() < m_until) {
        return false;
    }
    m_until = 0;
    return true;
}

std::uint32_t ThruCore::passCycle(ThruEventSource& source, ThruOutput* output) noexcept {
    std::uint32_t count = 0;
    ThruEvent event;
    if (!m_thru) {
        // A sink that only takes messages gets every event as it came; the port judges it.
        while (source.next(&event)) {
            m_sink->received(event.bytes);
            ++count;
        }
        return count;
    }
    const ThruRules rules = m_thru->rules();
    output = outputFor(output, rules);
    while (source.next(&event)) {
        pass(event, output, rules);
        ++count;
    }
    cycleEnded();
    return count;
}

void ThruCore::arrived(const ThruEvent& event, ThruOutput* output) noexcept {
    if (!m_thru) {
        m_sink->received(event.bytes);
        return;
    }
    const ThruRules rules = m_thru->rules();
    pass(event, outputFor(output, rules), rules);
}

void ThruCore::cycleEnded() noexcept {
    if (m_thru) {
        m_thru->cycleEnded();
    }
}

ThruOutput* ThruCore::outputFor(ThruOutput* output, const ThruRules& rules) const noexcept {
    return rules.enabled && m_thru->receiving() ? output : nullptr;
}

void ThruCore::pass(const ThruEvent& event, ThruOutput* output, const ThruRules& rules) noexcept {
    const InputEventKind kind = classifyInputEvent(event.bytes);
    if (kind == InputEventKind::SystemExclusive) {
        passExclusive(event, output);
    } else if (kind != InputEventKind::ShortMessage) {
        m_sink->received(event.bytes);  // the port counts it and drops it
    } else if (!output || holding()) {
        leaveToWindow(event.bytes);
    } else {
        applyRules(event, *output, rules);
    }
}

// A whole system exclusive passes at once when the output takes it: nothing of it is shown, so
// it is not queued at all. One larger than the output takes is dropped and counted; one that
// finds no room, or comes while the window passes messages on, the window sends, and what
// follows waits for it.
void ThruCore::passExclusive(const ThruEvent& event, ThruOutput* output) noexcept {
    if (output && !holding()) {
        if (event.bytes.size() > output->maxExclusiveSize()) {
            m_sink->exclusiveTooLarge();
            return;
        }
        if (output->writeExclusive(event.frame, event.bytes)) {
            return;
        }
    }
    holdFor(m_sink->receivedExclusive(event.bytes));
}

void ThruCore::applyRules(const ThruEvent& event, ThruOutput& output,
                          const ThruRules& rules) noexcept {
    switch (thruAction(event.bytes[0], rules.channel, rules.patchListFilled)) {
        case ThruAction::PassOn:
            if (output.write(event.frame, event.bytes)) {
                m_thru->receivedShortMessage(event.bytes, true);
            } else {
                leaveToWindow(event.bytes);  // a full queue counts it lost
            }
            break;
        case ThruAction::Drop:
            m_thru->receivedShortMessage(event.bytes, true);
            break;
        case ThruAction::SelectPatch:
            leaveToWindow(event.bytes);
            break;
    }
}

void ThruCore::holdFor(std::uint64_t number) noexcept {
    if (number != 0) {
        m_until = number;
    }
}

void ThruCore::leaveToWindow(std::span<const std::uint8_t> bytes) noexcept {
    holdFor(m_thru->receivedShortMessage(bytes, false));
}
