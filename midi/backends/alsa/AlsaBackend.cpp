#include "AlsaBackend.h"

#include "AlsaSequencer.h"
#include "devices/SystemPortNames.h"

#include <QList>

#include <optional>
#include <utility>

namespace {

// What other programs see of our ports, after the client's name ("Velmoro:in"); the virtual
// ports are named by their device entries.
const QByteArray InPortName = QByteArrayLiteral("in");
const QByteArray OutPortName = QByteArrayLiteral("out");

class AlsaOutputConnection : public MidiOutputConnection {
public:
    AlsaOutputConnection(std::shared_ptr<AlsaSequencer> sequencer, int port,
                         std::optional<snd_seq_addr_t> peer, std::unique_ptr<MessageRing> ring)
        : m_sequencer(std::move(sequencer)), m_route(std::make_unique<AlsaOutputRoute>()) {
        m_route->port = port;
        m_route->peer = peer;
        m_route->ring = std::move(ring);
    }
    ~AlsaOutputConnection() override {
        m_sequencer->detachOutput();
        m_sequencer->deletePort(m_route->port);  // its connection goes with it
    }
    AlsaOutputConnection(const AlsaOutputConnection&) = delete;
    AlsaOutputConnection& operator=(const AlsaOutputConnection&) = delete;

    bool start(QString* error) {
        // Attached first, so that the device's going is heard of from the moment it is ours.
        m_sequencer->attachOutput(m_route.get());
        return !m_route->peer || m_sequencer->connect(m_route->port, *m_route->peer, false, error);
    }

    bool send(std::span<const std::uint8_t> bytes, std::int16_t, QString* error) override {
        // The sequencer would take the message without a word and it would go nowhere.
        if (m_route->gone.load(std::memory_order_acquire)) {
            *error = QStringLiteral(
                "its ALSA sequencer port is gone (the device was unplugged, "
                "or the program that had it quit)");
            return false;
        }
        if (!m_sequencer->send(m_route.get(), bytes)) {
            // Never waited for: the window thread must not hang on a stalled MIDI thread.
            if (MidiOutputSink* sink = m_route->sink.load(std::memory_order_acquire)) {
                sink->lost(1);
            }
        }
        return true;
    }

    // One event of its own, sent as it stands (the kernel passes it to a device in pieces as the
    // wire takes them); another program receives it whole if its input pool holds it.
    std::size_t maxExclusiveSize() const override { return DefaultMaxExclusiveSize; }

    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        if (m_route->gone.load(std::memory_order_acquire)) {
            *error = QStringLiteral(
                "its ALSA sequencer port is gone (the device was unplugged, "
                "or the program that had it quit)");
            return false;
        }
        if (bytes.size() > DefaultMaxExclusiveSize) {
            *error = QStringLiteral("the system exclusive is larger than the output takes");
            return false;
        }
        if (!m_sequencer->sendExclusive(m_route.get(), bytes)) {
            if (MidiOutputSink* sink = m_route->sink.load(std::memory_order_acquire)) {
                sink->lost(1);
            }
        }
        return true;
    }

    void setSink(MidiOutputSink* sink) override {
        m_route->sink.store(sink, std::memory_order_release);
    }

private:
    std::shared_ptr<AlsaSequencer> m_sequencer;
    std::unique_ptr<AlsaOutputRoute> m_route;
};

class AlsaInputConnection : public MidiInputConnection {
public:
    AlsaInputConnection(std::shared_ptr<AlsaSequencer> sequencer, int port,
                        std::optional<snd_seq_addr_t> peer, MidiInputSink* sink)
        : m_sequencer(std::move(sequencer)) {
        m_route.port = port;
        m_route.peer = peer;
        m_route.sink = sink;
        m_route.thru = sink->deviceThru();
    }
    ~AlsaInputConnection() override {
        // No more deliveries and no more reports once closing has begun.
        m_sequencer->detachInput();
        m_sequencer->deletePort(m_route.port);
    }
    AlsaInputConnection(const AlsaInputConnection&) = delete;
    AlsaInputConnection& operator=(const AlsaInputConnection&) = delete;

    bool start(QString* error) {
        // Attached first, so that nothing the device sends once connected goes astray, and its
        // going is heard of.
        m_sequencer->attachInput(&m_route);
        return !m_route.peer || m_sequencer->connect(m_route.port, *m_route.peer, true, error);
    }

private:
    std::shared_ptr<AlsaSequencer> m_sequencer;
    AlsaInputRoute m_route;
};

// The address of the device's port, looked up by its entry's name now; nothing when it is gone.
std::optional<snd_seq_addr_t> lookUp(const AlsaSequencer& sequencer, const QByteArray& portName,
                                     bool sources) {
    for (const AlsaSequencer::Port& port : sequencer.ports(sources)) {
        if (AlsaBackend::portEntryName(port.client, port.name) == portName) {
            return port.address;
        }
    }
    return std::nullopt;
}

// Our port for device: "in" or "out" for a device of the system, the device's own name for a
// virtual one; -1, with *error set, when there is none to be had. *peer: the device's port.
int createPortFor(AlsaSequencer& sequencer, const MidiDevice& device, bool input,
                  std::optional<snd_seq_addr_t>* peer, QString* error) {
    if (input ? sequencer.hasInput() : sequencer.hasOutput()) {
        *error = input ? QStringLiteral("Velmoro's ALSA input is already open")
                       : QStringLiteral("Velmoro's ALSA output is already open");
        return -1;
    }
    if (!device.isVirtual) {
        // An input is connected from a port that sends, an output to one that receives.
        *peer = lookUp(sequencer, device.portName, input);
        if (!*peer) {
            *error = QStringLiteral("it is no longer there");
            return -1;
        }
    }
    const QByteArray name = device.isVirtual ? device.portName : (input ? InPortName : OutPortName);
    return sequencer.createPort(name, input, error);
}

}  // namespace

std::shared_ptr<AlsaBackend> AlsaBackend::create(const QString& clientName) {
    auto sequencer = AlsaSequencer::open(clientName);
    if (!sequencer) {
        return nullptr;
    }
    return std::shared_ptr<AlsaBackend>(new AlsaBackend(clientName, std::move(sequencer)));
}

AlsaBackend::AlsaBackend(QString clientName, std::shared_ptr<AlsaSequencer> sequencer)
    : m_clientName(std::move(clientName)), m_sequencer(std::move(sequencer)) {}

AlsaBackend::~AlsaBackend() = default;

int AlsaBackend::clientId() const {
    return m_sequencer->clientId();
}

QByteArray AlsaBackend::portEntryName(const QByteArray& client, const QByteArray& port) {
    return client + ':' + port;
}

std::vector<MidiDevice> AlsaBackend::outputDevices() {
    return devices(false);
}

std::vector<MidiDevice> AlsaBackend::inputDevices() {
    return devices(true);
}

std::vector<MidiDevice> AlsaBackend::devices(bool sources) {
    QList<QByteArray> names;
    for (const AlsaSequencer::Port& port : m_sequencer->ports(sources)) {
        names << portEntryName(port.client, port.name);
    }
    // Midi Through is marked, so that it comes after the real devices; another program's client
    // of our name (a second Velmoro) is left out with our own.
    std::vector<MidiDevice> devices = SystemPortNames::listed(names, m_clientName, m_namePrefix);
    devices.push_back(SystemPortNames::virtualDevice(sources, m_clientName, m_namePrefix));
    return devices;
}

std::unique_ptr<MidiOutputConnection> AlsaBackend::openOutput(const MidiDevice& device,
                                                              QString* error) {
    auto ring = AlsaOutputRoute::createRing();
    if (!ring) {
        *error = QStringLiteral("there is no memory for its send queue");
        return nullptr;
    }
    std::optional<snd_seq_addr_t> peer;
    const int port = createPortFor(*m_sequencer, device, false, &peer, error);
    if (port < 0) {
        return nullptr;
    }
    auto connection =
        std::make_unique<AlsaOutputConnection>(m_sequencer, port, peer, std::move(ring));
    if (!connection->start(error)) {
        return nullptr;
    }
    return connection;
}

std::unique_ptr<MidiInputConnection> AlsaBackend::openInput(const MidiDevice& device,
                                                            MidiInputSink* sink, QString* error) {
    std::optional<snd_seq_addr_t> peer;
    const int port = createPortFor(*m_sequencer, device, true, &peer, error);
    if (port < 0) {
        return nullptr;
    }
    auto connection = std::make_unique<AlsaInputConnection>(m_sequencer, port, peer, sink);
    if (!connection->start(error)) {
        return nullptr;
    }
    return connection;
}
