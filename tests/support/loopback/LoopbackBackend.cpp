/*
 * Passes messages between a program's MIDI ports and in-process devices, and logs each open and
 * close. A device is shared by the backend's list and by the connections opened on it, and a
 * connection registers and unregisters itself through its constructor, setSink and destructor.
 * Sent bytes go from a connection into its output's record or observer, while injected bytes go
 * straight to the sink of the input's one connection. Locks are taken in the order backend,
 * device, log. Sinks and observers are called with the device's lock held, so they must not call
 * back into that device.
 */
#include "LoopbackBackend.h"

#include "thru/DeviceThru.h"

#include <algorithm>
#include <utility>

QStringList LoopbackLog::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

void LoopbackLog::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

void LoopbackLog::setSendsLogged(bool logged) {
    m_sendsLogged.store(logged, std::memory_order_relaxed);
}

// The three strings are filled in by one arg call, so a device name that itself contains "%1" or
// "%2" is not expanded again.
void LoopbackLog::add(const char* direction, const char* what, const QString& device) {
    std::lock_guard lock(m_mutex);
    m_entries
        << QStringLiteral("%1 %2 %3").arg(QLatin1String(direction), QLatin1String(what), device);
}

void LoopbackLog::addSend(const QString& device) {
    // Relaxed order is enough because the flag guards no other data. While it is off, a send never
    // takes the log's mutex.
    if (m_sendsLogged.load(std::memory_order_relaxed)) {
        std::lock_guard lock(m_mutex);
        m_entries << QStringLiteral("out send %1").arg(device);
    }
}

bool LoopbackOutput::isOpen() const {
    std::lock_guard lock(m_mutex);
    return m_connections > 0;
}

int LoopbackOutput::openCount() const {
    std::lock_guard lock(m_mutex);
    return m_openCount;
}

std::vector<LoopbackMessage> LoopbackOutput::messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

std::vector<std::vector<int>> LoopbackOutput::wireMessages() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<int>> wire;
    wire.reserve(m_messages.size());
    for (const auto& message : m_messages) {
        wire.push_back(message.wire());
    }
    return wire;
}

void LoopbackOutput::clear() {
    std::lock_guard lock(m_mutex);
    m_messages.clear();
}

void LoopbackOutput::setObserver(std::function<void(const LoopbackMessage&)> observer) {
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

void LoopbackOutput::setFailing(bool failing) {
    std::lock_guard lock(m_mutex);
    m_failing = failing;
}

// The lock is held across the call to the sink, so the connection that set it cannot finish
// closing until the call returns.
bool LoopbackOutput::lose(std::uint64_t count) {
    std::lock_guard lock(m_mutex);
    if (!m_lossSink) {
        return false;
    }
    m_lossSink->lost(count);
    return true;
}

void LoopbackOutput::setLostOnClose(std::uint64_t count) {
    std::lock_guard lock(m_mutex);
    m_lostOnClose = count;
}

// Keeps at most three bytes: a span of five is stored with size 3 and its last two bytes are
// dropped. Unused places in the array stay zero, so two equal short messages compare equal.
bool LoopbackOutput::accept(std::span<const std::uint8_t> bytes, std::int16_t time) {
    LoopbackMessage message;
    message.size = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 3));
    std::copy_n(bytes.begin(), message.size, message.bytes.begin());
    message.time = time;
    return deliver(std::move(message));
}

// Size stays 0 and time stays 0 here; wire() tells the two kinds of message apart by whether
// exclusive is empty.
bool LoopbackOutput::acceptExclusive(std::span<const std::uint8_t> bytes) {
    LoopbackMessage message;
    message.exclusive.assign(bytes.begin(), bytes.end());
    return deliver(std::move(message));
}

// Both kinds of message end here. Failure is checked first, so a refused message reaches neither
// the observer nor the record. The observer runs under the non-recursive mutex: one that called
// messages() or clear() on this output would block on its own thread.
bool LoopbackOutput::deliver(LoopbackMessage message) {
    std::lock_guard lock(m_mutex);
    if (m_failing) {
        return false;
    }
    if (m_observer) {
        m_observer(message);
    } else {
        m_messages.push_back(std::move(message));
    }
    return true;
}

class LoopbackOutputConnection : public MidiOutputConnection {
public:
    LoopbackOutputConnection(std::shared_ptr<LoopbackOutput> output,
                             std::shared_ptr<LoopbackLog> log)
        : m_output(std::move(output)), m_log(std::move(log)) {
        m_log->add("out", "open", m_output->name());
    }
    ~LoopbackOutputConnection() override {
        {
            std::lock_guard lock(m_output->m_mutex);
            --m_output->m_connections;
            // The connection's own sink is told, even if another connection has since set the
            // output's. The count is not used up: with 3 set, two connections that each have a
            // sink report 3 each as they close.
            if (m_lossSink && m_output->m_lostOnClose > 0) {
                m_lossSink->lost(m_output->m_lostOnClose);
            }
            // If another connection set its sink later, the output points to that one, and it must
            // survive this close.
            if (m_output->m_lossSink == m_lossSink) {
                m_output->m_lossSink = nullptr;
            }
        }
        m_log->add("out", "close", m_output->name());
    }
    void setSink(MidiOutputSink* sink) override {
        std::lock_guard lock(m_output->m_mutex);
        // A new sink takes over from whichever was set before, but a null one clears the output's
        // pointer only if it is this connection's own. The comparison needs the old m_lossSink, so
        // that is overwritten last.
        if (sink || m_output->m_lossSink == m_lossSink) {
            m_output->m_lossSink = sink;
        }
        m_lossSink = sink;
    }
    // Only a message the output took is logged, after the output's lock is released. On failure
    // the text is written through error, which must not be null.
    bool send(std::span<const std::uint8_t> bytes, std::int16_t time, QString* error) override {
        if (m_output->accept(bytes, time)) {
            m_log->addSend(m_output->name());
            return true;
        }
        *error = QStringLiteral("the device went away");
        return false;
    }
    std::size_t maxExclusiveSize() const override { return DefaultMaxExclusiveSize; }
    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        if (m_output->acceptExclusive(bytes)) {
            m_log->addSend(m_output->name());
            return true;
        }
        *error = QStringLiteral("the device went away");
        return false;
    }

private:
    std::shared_ptr<LoopbackOutput> m_output;
    std::shared_ptr<LoopbackLog> m_log;
    MidiOutputSink* m_lossSink = nullptr;
};

bool LoopbackInput::isOpen() const {
    std::lock_guard lock(m_mutex);
    return m_sink != nullptr;
}

bool LoopbackInput::inject(std::initializer_list<std::uint8_t> bytes) {
    return inject(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

// Holding the lock during received() makes a close on another thread wait for the delivery to end.
// A sink that closed this input from within received() would wait for itself.
bool LoopbackInput::inject(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    if (!m_sink) {
        return false;
    }
    m_sink->received(bytes);
    return true;
}

// The sink stays attached, so isOpen() remains true until the connection is destroyed.
void LoopbackInput::fail(const QString& reason) {
    std::lock_guard lock(m_mutex);
    if (m_sink) {
        m_sink->failed(reason);
    }
}

void LoopbackInput::stall(std::uint64_t cycles, std::uint64_t microseconds, bool amidTraffic) {
    std::lock_guard lock(m_mutex);
    if (m_sink) {
        // A sink without a device thru has nothing to report the stall to, and the call does
        // nothing.
        if (DeviceThru* thru = m_sink->deviceThru()) {
            thru->missed(cycles, microseconds, amidTraffic);
        }
    }
}

class LoopbackInputConnection : public MidiInputConnection {
public:
    LoopbackInputConnection(std::shared_ptr<LoopbackInput> input, std::shared_ptr<LoopbackLog> log)
        : m_input(std::move(input)), m_log(std::move(log)) {
        m_log->add("in", "open", m_input->name());
    }
    ~LoopbackInputConnection() override {
        {
            // Once this lock has been gained, no delivery is running and none can start, so the
            // sink may be destroyed after the connection.
            std::lock_guard lock(m_input->m_mutex);
            m_input->m_sink = nullptr;
        }
        m_log->add("in", "close", m_input->name());
    }
    QString clockName() const override { return QStringLiteral("the loopback device"); }

private:
    std::shared_ptr<LoopbackInput> m_input;
    std::shared_ptr<LoopbackLog> m_log;
};

std::shared_ptr<LoopbackOutput> LoopbackBackend::addOutput(const QString& name) {
    auto output = std::make_shared<LoopbackOutput>(name);
    std::lock_guard lock(m_mutex);
    m_outputs.push_back(output);
    return output;
}

std::shared_ptr<LoopbackInput> LoopbackBackend::addInput(const QString& name) {
    auto input = std::make_shared<LoopbackInput>(name);
    std::lock_guard lock(m_mutex);
    m_inputs.push_back(input);
    return input;
}

void LoopbackBackend::removeOutput(const QString& name) {
    std::lock_guard lock(m_mutex);
    // Erases every output of that name. Open connections hold their own shared pointer and go on
    // working.
    std::erase_if(m_outputs, [&](const auto& output) { return output->name() == name; });
}

void LoopbackBackend::removeInput(const QString& name) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_inputs, [&](const auto& input) { return input->name() == name; });
}

std::vector<MidiDevice> LoopbackBackend::outputDevices() {
    std::lock_guard lock(m_mutex);
    std::vector<MidiDevice> devices;
    for (const auto& output : m_outputs) {
        devices.push_back({output->name(), output->name().toUtf8()});
    }
    return devices;
}

std::vector<MidiDevice> LoopbackBackend::inputDevices() {
    std::lock_guard lock(m_mutex);
    std::vector<MidiDevice> devices;
    for (const auto& input : m_inputs) {
        devices.push_back({input->name(), input->name().toUtf8()});
    }
    return devices;
}

std::unique_ptr<MidiOutputConnection> LoopbackBackend::openOutput(const MidiDevice& device,
                                                                  QString* error) {
    std::lock_guard lock(m_mutex);
    for (const auto& output : m_outputs) {
        // The first output with a matching name wins, so a second one of the same name cannot be
        // opened while the first is listed.
        if (output->name().toUtf8() == device.portName) {
            std::lock_guard outputLock(output->m_mutex);
            ++output->m_connections;
            ++output->m_openCount;
            // The connection's constructor runs with the output's lock held, so it must not take
            // that lock itself. It only logs.
            return std::make_unique<LoopbackOutputConnection>(output, m_log);
        }
    }
    *error = QStringLiteral("the device is no longer there");
    return nullptr;
}

std::unique_ptr<MidiInputConnection> LoopbackBackend::openInput(const MidiDevice& device,
                                                                MidiInputSink* sink,
                                                                QString* error) {
    std::lock_guard lock(m_mutex);
    for (const auto& input : m_inputs) {
        if (input->name().toUtf8() == device.portName) {
            std::lock_guard inputLock(input->m_mutex);
            // An input has one sink, unlike an output, which counts its connections. Refusing
            // before a connection exists matters, since a connection's destructor would detach the
            // sink already there.
            if (input->m_sink) {
                *error = QStringLiteral("the device is in use");
                return nullptr;
            }
            // An inject on another thread waits for the lock until the connection is built, so its
            // open entry is logged before the first delivery.
            input->m_sink = sink;
            return std::make_unique<LoopbackInputConnection>(input, m_log);
        }
    }
    *error = QStringLiteral("the device is no longer there");
    return nullptr;
}
