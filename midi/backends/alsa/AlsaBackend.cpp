#include "AlsaBackend.h"

#include "AlsaSequencer.h"
#include "devices/SystemPortNames.h"

#include <QList>

#include <optional>
#include <utility>

namespace {

bool sameAddress(const snd_seq_addr_t& a, const snd_seq_addr_t& b) {
    return a.client == b.client && a.port == b.port;
}

// What other programs see of our ports, after the client's name ("Velmoro:in"); the virtual
// ports are named by their device entries.
const QByteArray InPortName = QByteArrayLiteral("in");
const QByteArray OutPortName = QByteArrayLiteral("out");
const QByteArray VirtualInputPortName = QByteArrayLiteral("virtual input");

// Their numbers, the same on every run whatever is opened first, so that a script can name them
// ("aconnect 'Keystation 49:0' Velmoro:0"): alsa-lib reads what follows the colon as a number.
constexpr int InPortNumber = 0;
constexpr int OutPortNumber = 1;
constexpr int VirtualInputPortNumber = 2;
constexpr int VirtualOutputPortNumber = 3;
const QString NoSequencer = QStringLiteral("the ALSA sequencer is not there");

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
        if (!m_route->gone.load(std::memory_order_acquire)) {
            m_sequencer->waitUntilSent(m_route.get());
        }
        m_sequencer->detachOutput();
        // Kept, linked as it is: opened again at once (every "Ok" closes and reopens the
        // output) it has lost none of the links other programs made.
        m_sequencer->keepPort(m_route->port, false, m_route->peer);
    }
    AlsaOutputConnection(const AlsaOutputConnection&) = delete;
    AlsaOutputConnection& operator=(const AlsaOutputConnection&) = delete;

    /// keptPeer: the device a kept port was linked to, when the port is one.
    bool start(std::optional<snd_seq_addr_t> keptPeer, QString* error) {
        // Attached first, so that the device's going is heard of from the moment it is ours.
        m_sequencer->attachOutput(m_route.get());
        if (keptPeer && !(m_route->peer && sameAddress(*keptPeer, *m_route->peer))) {
            m_sequencer->disconnect(m_route->port, *keptPeer, false);
        }
        if (m_route->peer && !m_sequencer->connect(m_route->port, *m_route->peer, false, error)) {
            return false;
        }
        m_sequencer->restoreLinks(m_route->port, false);
        return true;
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
        // Kept, linked as it is, and what arrives meanwhile counted.
        m_sequencer->keepPort(m_route.port, true, m_route.peer);
    }
    AlsaInputConnection(const AlsaInputConnection&) = delete;
    AlsaInputConnection& operator=(const AlsaInputConnection&) = delete;

    /// keptPeer: the device a kept port was linked to, when the port is one.
    bool start(std::optional<snd_seq_addr_t> keptPeer, QString* error) {
        // Attached first, so that nothing the device sends once connected goes astray, and its
        // going is heard of.
        m_sequencer->attachInput(&m_route);
        if (keptPeer && !(m_route.peer && sameAddress(*keptPeer, *m_route.peer))) {
            m_sequencer->disconnect(m_route.port, *keptPeer, true);
        }
        if (m_route.peer && !m_sequencer->connect(m_route.port, *m_route.peer, true, error)) {
            return false;
        }
        m_sequencer->restoreLinks(m_route.port, true);
        // What came while the port was kept reached no one: said, with the input's losses.
        if (const std::uint64_t arrived = m_sequencer->takeArrivedWhileKept()) {
            m_route.sink->lost(arrived);
        }
        return true;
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
                  std::optional<snd_seq_addr_t>* peer, std::optional<snd_seq_addr_t>* keptPeer,
                  QString* error) {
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
    const int number = device.isVirtual
                           ? (device.portName == VirtualInputPortName ? VirtualInputPortNumber
                                                                      : VirtualOutputPortNumber)
                           : (input ? InPortNumber : OutPortNumber);
    // The port just closed, if it has that number: kept, with its links.
    const int kept = sequencer.takeKeptPort(number, input, keptPeer);
    return kept >= 0 ? kept : sequencer.createPort(name, input, number, error);
}

}  // namespace

std::shared_ptr<AlsaBackend> AlsaBackend::create(const QString& clientName) {
    auto sequencer = AlsaSequencer::open(clientName);
    if (!sequencer) {
        return nullptr;
    }
    return std::shared_ptr<AlsaBackend>(new AlsaBackend(clientName, std::move(sequencer)));
}

std::shared_ptr<AlsaBackend> AlsaBackend::createLookingForSequencer(const QString& clientName) {
    auto backend = std::shared_ptr<AlsaBackend>(new AlsaBackend(clientName, nullptr));
    backend->lookForSequencer();
    return backend;
}

AlsaBackend::AlsaBackend(QString clientName, std::shared_ptr<AlsaSequencer> sequencer)
    : m_clientName(std::move(clientName)),
      m_sequencer(std::move(sequencer)),
      m_sequencerStarts(m_sequencer ? 1 : 0) {}

AlsaBackend::~AlsaBackend() = default;

bool AlsaBackend::lookForSequencer() {
    if (!m_sequencer) {
        m_sequencer = AlsaSequencer::open(m_clientName);
        if (m_sequencer) {
            ++m_sequencerStarts;
        }
    }
    return m_sequencer != nullptr;
}

int AlsaBackend::clientId() const {
    return m_sequencer ? m_sequencer->clientId() : -1;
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
    if (!m_sequencer) {
        return {};  // not even a virtual port: it would need the sequencer
    }
    QList<QByteArray> names;
    for (const AlsaSequencer::Port& port : m_sequencer->ports(sources)) {
        QByteArray name = portEntryName(port.client, port.name);
        if (!m_shownElsewhere.contains(name)) {
            names << std::move(name);
        }
    }
    // Midi Through and the ports of another running copy of the program are marked, so that they
    // come after the real devices.
    const QString ownClient = m_sequencer->clientName();
    std::vector<MidiDevice> devices =
        SystemPortNames::listed(names, m_clientName, ownClient, m_namePrefix);
    devices.push_back(SystemPortNames::virtualDevice(sources, ownClient, m_namePrefix));
    return devices;
}

std::unique_ptr<MidiOutputConnection> AlsaBackend::openOutput(const MidiDevice& device,
                                                              QString* error) {
    if (!m_sequencer) {
        *error = NoSequencer;
        return nullptr;
    }
    auto ring = AlsaOutputRoute::createRing();
    if (!ring) {
        *error = QStringLiteral("there is no memory for its send queue");
        return nullptr;
    }
    std::optional<snd_seq_addr_t> peer;
    std::optional<snd_seq_addr_t> keptPeer;
    const int port = createPortFor(*m_sequencer, device, false, &peer, &keptPeer, error);
    if (port < 0) {
        return nullptr;
    }
    auto connection =
        std::make_unique<AlsaOutputConnection>(m_sequencer, port, peer, std::move(ring));
    if (!connection->start(keptPeer, error)) {
        return nullptr;
    }
    return connection;
}

std::unique_ptr<MidiInputConnection> AlsaBackend::openInput(const MidiDevice& device,
                                                            MidiInputSink* sink, QString* error) {
    if (!m_sequencer) {
        *error = NoSequencer;
        return nullptr;
    }
    std::optional<snd_seq_addr_t> peer;
    std::optional<snd_seq_addr_t> keptPeer;
    const int port = createPortFor(*m_sequencer, device, true, &peer, &keptPeer, error);
    if (port < 0) {
        return nullptr;
    }
    auto connection = std::make_unique<AlsaInputConnection>(m_sequencer, port, peer, sink);
    if (!connection->start(keptPeer, error)) {
        return nullptr;
    }
    return connection;
}
