#include "PipeWireBackend.h"

#include "PipeWireClient.h"
#include "devices/SystemPortNames.h"
#include "message/MidiStatus.h"
#include "synth/SynthesizerEngine.h"

#include <utility>

namespace {

// What other programs see of our ports, after the node's name ("Velmoro:in"); the virtual ports
// are named by their device entries.
const QByteArray InPortName = QByteArrayLiteral("in");
const QByteArray OutPortName = QByteArrayLiteral("out");
// The built-in synthesizer's sound.
const QByteArray SynthLeftPortName = QByteArrayLiteral("synth left");
const QByteArray SynthRightPortName = QByteArrayLiteral("synth right");

// Whether what is sent still reaches anything: the device has not gone (gone: how it went) and
// the server runs. PipeWire would take a message without a word and it would go nowhere.
bool reachable(const QString& gone, const PipeWireClient& client, QString* error) {
    if (!gone.isEmpty()) {
        *error = gone;
        return false;
    }
    if (client.serverGone()) {
        *error = QStringLiteral("PipeWire stopped");
        return false;
    }
    return true;
}

// Watches peerPort (empty: the server only) for going. As it goes, *gone says how, and the sink
// of sends hears it at once, not at the next send. Returns the key for unwatch().
int watchSends(PipeWireClient& client, const QByteArray& peerPort, QString* gone,
               const CallbackSends& sends) {
    return client.watch(peerPort, [gone, &sends](const QString& reason) {
        *gone = reason;
        if (MidiOutputSink* sink = sends.sink.load(std::memory_order_acquire)) {
            sink->failed(reason);
        }
    });
}

class PipeWireOutputConnection : public MidiOutputConnection {
public:
    PipeWireOutputConnection(std::shared_ptr<PipeWireClient> client,
                             std::shared_ptr<PipeWireOutputRoute> route)
        : m_client(std::move(client)), m_route(std::move(route)) {}
    ~PipeWireOutputConnection() override {
        if (m_watch) {
            m_client->unwatch(m_watch);
        }
        if (m_gone.isEmpty()) {
            m_client->waitUntilSent(m_route.get());
        }
        m_client->detachOutput(m_route);
        if (m_link) {
            m_client->unlink(m_link);
        }
        m_client->removePort(m_route->port);
    }
    PipeWireOutputConnection(const PipeWireOutputConnection&) = delete;
    PipeWireOutputConnection& operator=(const PipeWireOutputConnection&) = delete;

    bool start(const std::optional<PipeWireClient::GraphPort>& peer, const QByteArray& ownName,
               QString* error) {
        m_client->attachOutput(m_route.get());
        if (peer) {
            m_link = m_client->link(*peer, ownName, false, error);
            if (!m_link) {
                return false;
            }
        }
        m_watch = watchSends(*m_client, peer ? peer->name : QByteArray(), &m_gone, m_route->sends);
        return true;
    }

    bool send(std::span<const std::uint8_t> bytes, std::int16_t, QString* error) override {
        if (!reachable(m_gone, *m_client, error)) {
            return false;
        }
        m_route->sends.queue(bytes);
        return true;
    }

    void setSink(MidiOutputSink* sink) override {
        m_route->sends.sink.store(sink, std::memory_order_release);
        if (sink && !m_gone.isEmpty()) {
            sink->failed(m_gone);  // it went while opening
        }
    }

    // What the port's buffer takes; before the first quantum has said, what the ring takes, and
    // the quantum drops one its buffer cannot hold.
    std::size_t maxExclusiveSize() const override {
        const std::size_t limit = m_route->maxExclusiveSize.load(std::memory_order_relaxed);
        return limit > 0 ? std::min(limit, DefaultMaxExclusiveSize) : DefaultMaxExclusiveSize;
    }

    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        if (!reachable(m_gone, *m_client, error)) {
            return false;
        }
        m_route->sends.queueExclusive(bytes);
        return true;
    }

private:
    std::shared_ptr<PipeWireClient> m_client;
    std::shared_ptr<PipeWireOutputRoute> m_route;
    int m_link = 0;
    int m_watch = 0;
    QString m_gone;
};

class PipeWireInputConnection : public MidiInputConnection {
public:
    PipeWireInputConnection(std::shared_ptr<PipeWireClient> client, void* port, MidiInputSink* sink)
        : m_client(std::move(client)), m_route(std::make_shared<PipeWireInputRoute>()) {
        m_route->port = port;
        m_route->sink = sink;
        m_route->thru = sink->deviceThru();
    }
    ~PipeWireInputConnection() override {
        // No more reports and no more deliveries once closing has begun.
        if (m_watch) {
            m_client->unwatch(m_watch);
        }
        // The route, and the sink when the port shares it, stay while a quantum can reach them.
        m_client->detachInput(
            std::make_shared<
                std::pair<std::shared_ptr<PipeWireInputRoute>, std::shared_ptr<MidiInputSink>>>(
                m_route, m_route->sink->weak_from_this().lock()));
        if (m_link) {
            m_client->unlink(m_link);
        }
        m_client->removePort(m_route->port);
    }
    PipeWireInputConnection(const PipeWireInputConnection&) = delete;
    PipeWireInputConnection& operator=(const PipeWireInputConnection&) = delete;

    QString clockName() const override { return QStringLiteral("PipeWire"); }

    bool start(const std::optional<PipeWireClient::GraphPort>& peer, const QByteArray& ownName,
               QString* error) {
        m_client->attachInput(m_route.get());
        if (peer) {
            m_link = m_client->link(*peer, ownName, true, error);
            if (!m_link) {
                return false;
            }
        }
        MidiInputSink* sink = m_route->sink;
        m_watch = m_client->watch(peer ? peer->name : QByteArray(),
                                  [sink](const QString& reason) { sink->failed(reason); });
        return true;
    }

private:
    std::shared_ptr<PipeWireClient> m_client;
    std::shared_ptr<PipeWireInputRoute> m_route;
    int m_link = 0;
    int m_watch = 0;
};

// The built-in synthesizer playing in the node: what the window sends goes through the ring to
// the process callback, which plays it at the start of the next quantum.
class PipeWireSynthConnection : public MidiOutputConnection {
public:
    PipeWireSynthConnection(std::shared_ptr<PipeWireClient> client,
                            std::shared_ptr<SynthesizerEngine> engine,
                            std::shared_ptr<PipeWireSynthRoute> route)
        : m_client(std::move(client)), m_engine(std::move(engine)), m_route(std::move(route)) {}
    ~PipeWireSynthConnection() override {
        if (m_watch) {
            m_client->unwatch(m_watch);
        }
        // The engine too: a quantum that did not end may still be rendering it.
        m_client->detachSynthesizer(
            std::make_shared<
                std::pair<std::shared_ptr<PipeWireSynthRoute>, std::shared_ptr<SynthesizerEngine>>>(
                m_route, m_engine));
        for (const int link : m_links) {
            m_client->unlink(link);
        }
        m_client->removePort(m_route->left);
        m_client->removePort(m_route->right);
        m_engine->stopAudio();  // no quantum renders it now: the notes still sounding are let go
    }
    PipeWireSynthConnection(const PipeWireSynthConnection&) = delete;
    PipeWireSynthConnection& operator=(const PipeWireSynthConnection&) = delete;

    void start() {
        m_client->attachSynthesizer(m_route.get());
        // Heard at once, as the synthesizer playing in JACK is.
        m_links = m_client->linkToPlayback(SynthLeftPortName, SynthRightPortName);
        // With the server the sound is gone.
        m_watch = watchSends(*m_client, {}, &m_gone, m_route->sends);
    }

    bool send(std::span<const std::uint8_t> bytes, std::int16_t, QString* error) override {
        if (!usable(error)) {
            return false;
        }
        m_route->sends.queue(bytes);
        return true;
    }
    std::size_t maxExclusiveSize() const override { return DefaultMaxExclusiveSize; }
    // In order with the short messages: through the same ring, played in the quantum.
    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        if (!usable(error)) {
            return false;
        }
        m_route->sends.queueExclusive(bytes);
        return true;
    }
    void setSink(MidiOutputSink* sink) override {
        m_route->sends.sink.store(sink, std::memory_order_release);
    }

private:
    bool usable(QString* error) const {
        if (!reachable(m_gone, *m_client, error)) {
            return false;
        }
        // Said as the synthesizer says it when it plays through its own drivers.
        if (!m_engine->isReady() && !m_engine->loadError().isEmpty()) {
            *error = m_engine->loadError();
            return false;
        }
        return true;
    }

    std::shared_ptr<PipeWireClient> m_client;
    std::shared_ptr<SynthesizerEngine> m_engine;
    std::shared_ptr<PipeWireSynthRoute> m_route;
    std::vector<int> m_links;
    int m_watch = 0;
    QString m_gone;
};

// Our port for device: "in" or "out" for a port of the graph, the device's own name for a
// virtual one; the peer's port, looked up again by its name, in *peer. nullptr, with *error
// set, when there is none to be had.
void* addPortFor(PipeWireClient* client, const MidiDevice& device, bool input,
                 std::optional<PipeWireClient::GraphPort>* peer, QString* error) {
    if (input ? client->hasInput() : client->hasOutput()) {
        *error = input ? QStringLiteral("Velmoro's PipeWire input is already open")
                       : QStringLiteral("Velmoro's PipeWire output is already open");
        return nullptr;
    }
    if (!device.isVirtual) {
        // An input is linked from a port that sends, an output to one that receives.
        *peer = client->port(device.portName, input);
        if (!*peer) {
            *error = QStringLiteral("it is no longer there");
            return nullptr;
        }
    }
    const QByteArray& name =
        device.isVirtual ? device.portName : (input ? InPortName : OutPortName);
    return client->addPort(name, input, client->formatFor(*peer ? &**peer : nullptr), error);
}

}  // namespace

std::shared_ptr<PipeWireBackend> PipeWireBackend::createLookingForServer(const QString& nodeName) {
    return std::shared_ptr<PipeWireBackend>(new PipeWireBackend(nodeName));
}

PipeWireBackend::PipeWireBackend(QString nodeName) : m_nodeName(std::move(nodeName)) {}

PipeWireBackend::~PipeWireBackend() = default;

std::shared_ptr<PipeWireClient> PipeWireBackend::liveClient() {
    if (m_client && m_client->unresponsive()) {
        if (!m_client->serverGone()) {
            return nullptr;  // not asked again until it answers
        }
        m_client.reset();  // let go of the stopped server before looking for a new one
    }
    if (!m_client) {
        m_client = PipeWireClient::open(m_nodeName);
        if (m_client) {
            ++m_serverStarts;
        }
    }
    return m_client;
}

QList<QByteArray> PipeWireBackend::bridgedAlsaPorts() {
    const auto client = liveClient();
    return client ? client->bridgedAlsaPorts() : QList<QByteArray>();
}

QString PipeWireBackend::nodeName() {
    const auto client = liveClient();
    return client ? client->nodeName() : QString();
}

std::vector<MidiDevice> PipeWireBackend::outputDevices() {
    return devices(false);
}

std::vector<MidiDevice> PipeWireBackend::inputDevices() {
    return devices(true);
}

std::vector<MidiDevice> PipeWireBackend::devices(bool sources) {
    const auto client = liveClient();
    if (!client) {
        return {};
    }
    return SystemPortNames::listedWithVirtual(sources, client->ports(sources), m_nodeName,
                                              client->nodeName(), m_namePrefix);
}

std::unique_ptr<MidiOutputConnection> PipeWireBackend::openOutput(const MidiDevice& device,
                                                                  QString* error) {
    const auto client = liveClient();
    if (!client) {
        *error = QStringLiteral("PipeWire is not running");
        return nullptr;
    }
    auto route = std::make_shared<PipeWireOutputRoute>();
    route->sends.ring = CallbackSends::createRing();
    if (!route->sends.ring) {
        *error = QStringLiteral("there is no memory for its messages");
        return nullptr;
    }
    std::optional<PipeWireClient::GraphPort> peer;
    route->port = addPortFor(client.get(), device, false, &peer, error);
    if (!route->port) {
        return nullptr;
    }
    route->format = client->formatFor(peer ? &*peer : nullptr);
    auto connection = std::make_unique<PipeWireOutputConnection>(client, std::move(route));
    if (!connection->start(peer, device.isVirtual ? device.portName : OutPortName, error)) {
        return nullptr;
    }
    return connection;
}

std::unique_ptr<MidiInputConnection> PipeWireBackend::openInput(const MidiDevice& device,
                                                                MidiInputSink* sink,
                                                                QString* error) {
    const auto client = liveClient();
    if (!client) {
        *error = QStringLiteral("PipeWire is not running");
        return nullptr;
    }
    std::optional<PipeWireClient::GraphPort> peer;
    void* port = addPortFor(client.get(), device, true, &peer, error);
    if (!port) {
        return nullptr;
    }
    auto connection = std::make_unique<PipeWireInputConnection>(client, port, sink);
    if (!connection->start(peer, device.isVirtual ? device.portName : InPortName, error)) {
        return nullptr;
    }
    return connection;
}

std::unique_ptr<MidiOutputConnection> PipeWireBackend::openSynthesizer(
    std::shared_ptr<SynthesizerEngine> engine, QString* error) {
    const auto client = liveClient();
    if (!client) {
        *error = QStringLiteral("PipeWire is not running");
        return nullptr;
    }
    if (client->hasSynthesizer()) {
        *error = QStringLiteral("Velmoro's synthesizer already plays on PipeWire");
        return nullptr;
    }
    auto route = std::make_shared<PipeWireSynthRoute>();
    route->engine = engine.get();
    route->sends.ring = CallbackSends::createRing();
    if (!route->sends.ring) {
        *error = QStringLiteral("there is no memory for its messages");
        return nullptr;
    }
    route->left = client->addAudioPort(SynthLeftPortName, error);
    if (!route->left) {
        return nullptr;
    }
    route->right = client->addAudioPort(SynthRightPortName, error);
    if (!route->right) {
        client->removePort(route->left);
        return nullptr;
    }
    auto connection =
        std::make_unique<PipeWireSynthConnection>(client, std::move(engine), std::move(route));
    connection->start();
    return connection;
}
