// A long seeded run of hostile input events through a loopback input port, held against a model
// of the input rule written apart from the program's (tests/support/HostileEvents.h): every
// event that passed must be one the model passes, in order and unchanged, and the counts of
// passed system exclusive and malformed events must match. Beside it, the cost of the port's
// whole path per event and of the rule alone on the same events.
//
//   fuzz [--seconds N] [--seed S]
#include "BenchReport.h"
#include "HostileEvents.h"
#include "devices/MidiDeviceRegistry.h"
#include "loopback/LoopbackBackend.h"
#include "message/InputEventKind.h"
#include "port/MidiInput.h"
#include "port/MidiPortErrors.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double nanos(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    double seconds = 30;
    quint32 seed = 20261222;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QStringLiteral("--seconds")) {
            seconds = args[i + 1].toDouble();
        } else if (args[i] == QStringLiteral("--seed")) {
            seed = args[i + 1].toUInt();
        }
    }

    auto backend = std::make_shared<LoopbackBackend>();
    auto device = backend->addInput(QStringLiteral("fuzz"));
    auto registry = std::make_shared<MidiDeviceRegistry>();
    registry->addBackend(backend);
    MidiInput port(registry);
    int reports = 0;
    int otherErrors = 0;
    QObject::connect(&port, &MidiInput::ErrorRaised, [&](int code) {
        (code == int(MidiPortError::MalformedInput) ? reports : otherErrors) += 1;
    });
    std::vector<std::array<int, 3>> received;
    QObject::connect(&port, &MidiInput::MessagesWaiting, [&] {
        while (port.QueuedCount() > 0) {
            received.push_back({port.Status(), port.Data1(), port.Data2()});
            port.setCommand(MidiInput::CommandDrop);
        }
    });
    port.setDeviceIndex(0);
    port.setCommand(MidiInput::CommandOpen);
    port.setCommand(MidiInput::CommandStart);

    HostileEventSource source(seed);
    constexpr int Batch = 4096;  // well below the queue's size: nothing is lost to a full queue
    std::vector<std::vector<std::uint8_t>> batch(Batch);
    std::uint64_t events = 0, passed = 0, exclusive = 0, malformed = 0, mismatches = 0, bytes = 0;
    Clock::duration portTime{}, ruleTime{};
    volatile std::uint64_t ruleSink = 0;  // keeps the rule's results alive against the optimiser
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        ExpectedOutcome expected;
        for (auto& event : batch) {
            event = source.next();
            bytes += event.size();
            expected.add(event);
        }
        exclusive += expected.exclusive;
        malformed += expected.malformed;

        received.clear();
        const auto portStart = Clock::now();
        for (const auto& event : batch) {
            device->inject(event);
        }
        while (received.size() < expected.passed.size()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (port.QueuedCount() == 0 && received.size() < expected.passed.size()) {
                break;  // everything delivered and still short: a mismatch, counted below
            }
        }
        portTime += Clock::now() - portStart;

        const auto ruleStart = Clock::now();
        for (const auto& event : batch) {
            ruleSink = ruleSink + static_cast<std::uint64_t>(classifyInputEvent(event));
        }
        ruleTime += Clock::now() - ruleStart;

        events += Batch;
        passed += received.size();
        const std::size_t common = std::min(received.size(), expected.passed.size());
        for (std::size_t i = 0; i < common; ++i) {
            mismatches += received[i] == expected.passed[i] ? 0 : 1;
        }
        mismatches += std::max(received.size(), expected.passed.size()) - common;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    mismatches += port.exclusiveCount() == exclusive ? 0 : 1;
    mismatches += port.malformedCount() == malformed ? 0 : 1;
    const int expectedReports = malformed > 0 ? 1 : 0;
    const bool ok = mismatches == 0 && reports == expectedReports && otherErrors == 0;
    const double portNs = nanos(portTime) / static_cast<double>(events);
    const double ruleNs = nanos(ruleTime) / static_cast<double>(events);

    BenchReport("fuzz")
        .count("seed", seed)
        .number("seconds", elapsed, 1)
        .count("events", events)
        .count("bytes", bytes)
        .count("passed", passed)
        .count("exclusive", exclusive)
        .count("malformed", malformed)
        .count("mismatches", mismatches)
        .count("reports", reports)
        .number("port_ns_per_event", portNs, 1)
        .number("rule_ns_per_event", ruleNs, 1)
        .print();
    return ok ? 0 : 1;
}
