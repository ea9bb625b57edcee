#pragma once

#include "backends/MidiBackend.h"

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

/// What the ports did with the devices of one or more loopback backends, in order: "out open A"
/// and "out close A" for an output, "in open C" and "in close C" for an input, one entry for
/// every connection a port opened or closed, and "out send A" for every message sent when asked
/// for. A write to a port that reaches no device (closing a port that is not open, starting or
/// stopping an input) is not seen here.
class LoopbackLog {
public:
    QStringList entries() const;
    void clear();
    /// Logs every message sent to an output too, from the sending thread.
    void setSendsLogged(bool logged);

private:
    friend class LoopbackBackend;
    friend class LoopbackOutputConnection;
    friend class LoopbackInputConnection;
    void add(const char* direction, const char* what, const QString& device);
    void addSend(const QString& device);

    mutable std::mutex m_mutex;
    QStringList m_entries;
    std::atomic<bool> m_sendsLogged{false};  // read without the lock on every send
};

/// A message as it reached a loopback output, with the Time it was sent with.
struct LoopbackMessage {
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t size = 0;
    std::int16_t time = 0;
    /// A system exclusive, F0 to F7; then bytes and size are unused.
    std::vector<std::uint8_t> exclusive;

    /// The wire bytes, for comparing with a list of expected ones.
    std::vector<int> wire() const {
        if (!exclusive.empty()) {
            return {exclusive.begin(), exclusive.end()};
        }
        return {bytes.begin(), bytes.begin() + size};
    }
    friend bool operator==(const LoopbackMessage&, const LoopbackMessage&) = default;
};

/// An in-process output device that records what it is sent; it takes system exclusive messages
/// of up to DefaultMaxExclusiveSize bytes.
class LoopbackOutput {
public:
    explicit LoopbackOutput(QString name) : m_name(std::move(name)) {}

    const QString& name() const { return m_name; }
    /// Whether any connection to it is open.
    bool isOpen() const;
    /// How many times it was opened so far.
    int openCount() const;
    std::vector<LoopbackMessage> messages() const;
    /// The wire bytes of every message so far, one list per message.
    std::vector<std::vector<int>> wireMessages() const;
    void clear();
    /// Called with every message on the sending thread, instead of recording it.
    void setObserver(std::function<void(const LoopbackMessage&)> observer);
    /// Makes every send fail, as a device that went away would.
    void setFailing(bool failing);
    /// Tells the port that has it open that count messages it took were lost, as a JACK output
    /// whose cycles had no room for them would. Returns false when no port has it open.
    bool lose(std::uint64_t count);
    /// Each connection to it, as it closes, tells its port that count messages were lost, as
    /// an output whose last cycles could not take what was sent before closing would.
    void setLostOnClose(std::uint64_t count);

private:
    friend class LoopbackBackend;
    friend class LoopbackOutputConnection;
    bool accept(std::span<const std::uint8_t> bytes, std::int16_t time);
    bool acceptExclusive(std::span<const std::uint8_t> bytes);
    bool deliver(LoopbackMessage message);

    const QString m_name;
    mutable std::mutex m_mutex;
    std::vector<LoopbackMessage> m_messages;
    std::function<void(const LoopbackMessage&)> m_observer;
    int m_connections = 0;  // open now: several ports may have the device open at once
    bool m_failing = false;
    int m_openCount = 0;                   // opened so far
    MidiOutputSink* m_lossSink = nullptr;  // of the connection that set one last
    std::uint64_t m_lostOnClose = 0;
};

/// An in-process input device: what is injected reaches the port that opened it.
class LoopbackInput {
public:
    explicit LoopbackInput(QString name) : m_name(std::move(name)) {}

    const QString& name() const { return m_name; }
    bool isOpen() const;
    /// Delivers the bytes of one event on the calling thread, as a device's receive thread
    /// would: any bytes at all, an empty event included.
    /// Returns false when no port has the device open.
    bool inject(std::initializer_list<std::uint8_t> bytes);
    bool inject(std::span<const std::uint8_t> bytes);
    /// Reports the device as gone to the port that has it open.
    void fail(const QString& reason);
    /// Reports a stall to the port that has it open, as a device read in its server's cycles
    /// would: so many cycles missed, so long, with messages just before and after or not.
    void stall(std::uint64_t cycles, std::uint64_t microseconds, bool amidTraffic);

private:
    friend class LoopbackBackend;
    friend class LoopbackInputConnection;

    const QString m_name;
    mutable std::mutex m_mutex;
    MidiInputSink* m_sink = nullptr;
};

/// In-process devices for tests and benchmarks; a real backend of the ports, not a stand-in.
class LoopbackBackend : public MidiBackend {
public:
    /// Several backends may share one log, to see the order across them.
    explicit LoopbackBackend(std::shared_ptr<LoopbackLog> log = std::make_shared<LoopbackLog>())
        : m_log(std::move(log)) {}

    const std::shared_ptr<LoopbackLog>& log() const { return m_log; }
    std::shared_ptr<LoopbackOutput> addOutput(const QString& name);
    std::shared_ptr<LoopbackInput> addInput(const QString& name);
    /// Takes a device off the lists; a port that has it open keeps it.
    void removeOutput(const QString& name);
    void removeInput(const QString& name);

    std::vector<MidiDevice> outputDevices() override;
    std::vector<MidiDevice> inputDevices() override;
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device,
                                                     QString* error) override;
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice& device, MidiInputSink* sink,
                                                   QString* error) override;

private:
    const std::shared_ptr<LoopbackLog> m_log;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<LoopbackOutput>> m_outputs;
    std::vector<std::shared_ptr<LoopbackInput>> m_inputs;
};
