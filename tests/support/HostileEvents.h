#pragma once

// Random input events as a hostile device or a careless program sends them, and a model of what
// an input must do with each, written apart from the program's own rule to be held against it.

#include <QRandomGenerator>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

/// What the input does with one event, by the rule written out plainly from the MIDI tables.
struct InputRuleModel {
    enum class Fate { Passed, ExclusivePassed, MalformedDropped };

    /// Bytes of the whole message a status byte starts; 0 for a status that starts none.
    static int messageLength(int status) {
        if (status >= 0x80 && status <= 0xBF) {
            return 3;  // note off, note on, polyphonic aftertouch, control change
        }
        if (status >= 0xC0 && status <= 0xDF) {
            return 2;  // program change, channel pressure
        }
        if (status >= 0xE0 && status <= 0xEF) {
            return 3;  // pitch bend
        }
        switch (status) {
            case 0xF1:
                return 2;  // time code quarter frame
            case 0xF2:
                return 3;  // song position
            case 0xF3:
                return 2;  // song select
            case 0xF6:     // tune request
            case 0xF8:
            case 0xFA:
            case 0xFB:
            case 0xFC:
            case 0xFE:
            case 0xFF:
                return 1;  // and clock, start, continue, stop, active sensing, reset
            default:
                return 0;  // data bytes, F0, F4, F5, F7, F9, FD
        }
    }

    static Fate fate(const std::vector<std::uint8_t>& event) {
        const std::size_t n = event.size();
        std::size_t high = 0;  // bytes of 0x80 or more after the first
        for (std::size_t i = 1; i < n; ++i) {
            high += event[i] >= 0x80 ? 1 : 0;
        }
        if (n >= 2 && event[0] == 0xF0 && event[n - 1] == 0xF7 && high == 1) {
            return Fate::ExclusivePassed;
        }
        if (n >= 1 && static_cast<std::size_t>(messageLength(event[0])) == n && high == 0) {
            return Fate::Passed;
        }
        return Fate::MalformedDropped;
    }
};

/// What the model says a stream of events leaves behind.
struct ExpectedOutcome {
    /// The messages that pass, as the input port's fields read them (status, data 1, data 2);
    /// a system exclusive reads F0 0 0.
    std::vector<std::array<int, 3>> passed;
    /// The bytes of each system exclusive that passes, in order.
    std::vector<std::vector<std::uint8_t>> exclusives;
    std::uint64_t exclusive = 0;
    std::uint64_t malformed = 0;

    void add(const std::vector<std::uint8_t>& event) {
        switch (InputRuleModel::fate(event)) {
            case InputRuleModel::Fate::Passed:
                passed.push_back(
                    {event[0], event.size() > 1 ? event[1] : 0, event.size() > 2 ? event[2] : 0});
                break;
            case InputRuleModel::Fate::ExclusivePassed:
                passed.push_back({0xF0, 0, 0});
                exclusives.push_back(event);
                ++exclusive;
                break;
            case InputRuleModel::Fate::MalformedDropped:
                ++malformed;
                break;
        }
    }
};

/// A seeded stream of events: mostly well-formed short messages among every kind of garbage,
/// so that each fate comes often and follows each other.
class HostileEventSource {
public:
    explicit HostileEventSource(quint32 seed) : m_random(seed) {}

    std::vector<std::uint8_t> next() {
        std::vector<std::uint8_t> event;
        const int choice = static_cast<int>(m_random.bounded(100));
        if (choice < 45) {
            // A well-formed short message of any status.
            int status;
            do {
                status = 0x80 + static_cast<int>(m_random.bounded(0x80));
            } while (InputRuleModel::messageLength(status) == 0);
            event.push_back(static_cast<std::uint8_t>(status));
            for (int i = 1; i < InputRuleModel::messageLength(status); ++i) {
                event.push_back(dataByte());
            }
        } else if (choice < 55) {
            // A system exclusive, mostly whole, sometimes unfinished or with a stray status.
            const std::size_t inner = m_random.bounded(m_random.bounded(20) == 0 ? 4096 : 64);
            event.push_back(0xF0);
            for (std::size_t i = 0; i < inner; ++i) {
                event.push_back(dataByte());
            }
            const int ending = static_cast<int>(m_random.bounded(10));
            if (ending < 7) {
                event.push_back(0xF7);
            } else if (ending == 7 && !event.empty()) {
                event[m_random.bounded(static_cast<quint32>(event.size()))] = anyByte();
                event.push_back(0xF7);
            }
        } else if (choice < 60) {
            // Nothing at all.
        } else {
            // A few bytes of anything, leaning to the edges: 0x7F, 0x80, F0, F7 and real time.
            const std::size_t size = 1 + m_random.bounded(5);
            for (std::size_t i = 0; i < size; ++i) {
                event.push_back(m_random.bounded(2) == 0 ? anyByte() : edgeByte());
            }
        }
        return event;
    }

private:
    std::uint8_t dataByte() { return static_cast<std::uint8_t>(m_random.bounded(0x80)); }
    std::uint8_t anyByte() { return static_cast<std::uint8_t>(m_random.bounded(0x100)); }
    std::uint8_t edgeByte() {
        static constexpr std::uint8_t edges[] = {0x00, 0x7F, 0x80, 0x90, 0xF0, 0xF4, 0xF5,
                                                 0xF6, 0xF7, 0xF8, 0xF9, 0xFD, 0xFE, 0xFF};
        return edges[m_random.bounded(static_cast<quint32>(std::size(edges)))];
    }

    QRandomGenerator m_random;
};
