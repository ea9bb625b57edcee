#include "JackBackend.h"

#include "BoundedRequests.h"
#include "JackClient.h"
#include "JackRoutes.h"
#include "JackServerWords.h"
#include "devices/SystemPortNames.h"
#include "synth/SynthesizerEngine.h"

#include <jack/jack.h>

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <atomic>
#include <utility>

namespace {

// What other programs see of our ports, after the client's name ("Velmoro:in"); the virtual
// ports are named by their device entries.
const QByteArray InPortName = QByteArrayLiteral("in");
const QByteArray OutPortName = QByteArrayLiteral("out");
// The built-in synthesizer's sound.
const QString SynthLeftPortName = QStringLiteral("synth left");
const QString SynthRightPortName = QStringLiteral("synth right");
// Why an output does not open when its send ring cannot be made.
const QString NoMemoryForSends = QStringLiteral("there is no memory for its send queue");

// Whether what is sent still reaches anything: the device has not gone (gone: how it went) and
// the server runs. JACK would take a message without a word and it would go nowhere.
bool reachable(const QString& gone, const JackClient& client, QString* error) {
    if (!gone.isEmpty()) {
        *error = gone;
        return false;
    }
    if (client.serverGone()) {
        *error = JackServerWords::stopped();
        return false;
    }
    return true;
}

class JackOutputConnection : public MidiOutputConnection {
public:
    JackOutputConnection(std::shared_ptr<JackClient> client, jack_port_t* port,
                         std::unique_ptr<MessageRing> ring)
        : m_client(std::move(client)), m_route(std::make_shared<JackOutputRoute>()) {
        m_route->port = port;
        m_route->sends.ring = std::move(ring);
    }
    ~JackOutputConnection() override {
        if (m_watch) {
            m_client->unwatch(m_watch);
        }
        if (m_gone.isEmpty()) {
            m_client->waitUntilSent(m_route.get());
        }
        // The route and its ring stay until no cycle can reach them; the port's sink may not,
        // so a cycle that runs on tells it nothing more. The port is kept registered, linked as
        // it is: opened again at once (every "Ok" closes and reopens the output) it has lost
        // none of the links other programs made.
        m_route->sends.sink.store(nullptr, std::memory_order_release);
        m_client->keepPort(m_route->port, false, m_peer, {{}, [route = m_route] {}});
    }
    JackOutputConnection(const JackOutputConnection&) = delete;
    JackOutputConnection& operator=(const JackOutputConnection&) = delete;

    /// keptPeer: the device a port kept from the output closed last was linked to.
    bool start(const QByteArray& peerPort, const QByteArray& keptPeer, QString* error) {
        m_client->attachOutput(m_route.get());
        const QByteArray own = jack_port_name(m_route->port);
        if (!keptPeer.isEmpty() && keptPeer != peerPort) {
            m_client->disconnect(own, keptPeer);
        }
        if (!peerPort.isEmpty() && !m_client->connect(own, peerPort, error)) {
            return false;
        }
        m_peer = peerPort;
        m_client->restoreLinks(m_route->port, false);
        m_client->renewInputWire();
        m_watch = m_client->watch(peerPort, [this](const QString& reason) {
            m_gone = reason;
            if (MidiOutputSink* sink = m_route->sends.sink.load(std::memory_order_acquire)) {
                sink->failed(reason);
            }
        });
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

    // What the port's buffer takes in one event; before the first cycle has said, what the ring
    // takes, and the cycle drops one its buffer cannot hold.
    std::size_t maxExclusiveSize() const override {
        const std::size_t limit = m_route->maxEventSize.load(std::memory_order_relaxed);
        return limit > 0 ? limit : DefaultMaxExclusiveSize;
    }

    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        if (!reachable(m_gone, *m_client, error)) {
            return false;
        }
        m_route->sends.queueExclusive(bytes);
        return true;
    }

private:
    std::shared_ptr<JackClient> m_client;
    std::shared_ptr<JackOutputRoute> m_route;
    int m_watch = 0;
    QString m_gone;
    QByteArray m_peer;  // the device's port, linked by us
};

class JackInputConnection : public MidiInputConnection {
public:
    JackInputConnection(std::shared_ptr<JackClient> client, jack_port_t* port, MidiInputSink* sink)
        : m_client(std::move(client)), m_route(std::make_shared<JackInputRoute>()) {
        m_route->port = port;
        m_route->sink = sink;
        m_route->thru = sink->deviceThru();
    }
    ~JackInputConnection() override {
        // No more reports and no more deliveries once closing has begun.
        if (m_watch) {
            m_client->unwatch(m_watch);
        }
        // The route, and the sink when the port shares it, stay until no cycle can reach them.
        // The port is kept registered, linked as it is, in place of this route at once: opened
        // again at once (every "Ok" closes and reopens the input) it has lost none of the links
        // other programs made, and what arrives meanwhile is counted.
        m_client->keepPort(
            m_route->port, true, m_peer,
            {{}, [route = m_route, sink = m_route->sink->weak_from_this().lock()] {}});
    }
    JackInputConnection(const JackInputConnection&) = delete;
    JackInputConnection& operator=(const JackInputConnection&) = delete;

    QString clockName() const override { return JackClient::serverName(); }

    /// keptPeer: the device a kept port was linked to, when the port is one.
    bool start(const QByteArray& peerPort, const QByteArray& keptPeer, QString* error) {
        m_client->attachInput(m_route.get());
        const QByteArray own = jack_port_name(m_route->port);
        if (!keptPeer.isEmpty() && keptPeer != peerPort) {
            m_client->disconnect(keptPeer, own);
        }
        bool made = false;
        if (!peerPort.isEmpty() && !m_client->connect(peerPort, own, error, &made)) {
            return false;
        }
        m_peer = peerPort;
        m_client->restoreLinks(m_route->port, true);
        // What came while the port was kept reached no one: said, with the input's losses.
        if (const std::uint64_t arrived = m_client->takeArrivedWhileKept()) {
            m_route->sink->lost(arrived);
        }
        m_client->setInputWire(peerPort, own, made);
        MidiInputSink* sink = m_route->sink;
        m_watch =
            m_client->watch(peerPort, [sink](const QString& reason) { sink->failed(reason); });
        return true;
    }

private:
    std::shared_ptr<JackClient> m_client;
    std::shared_ptr<JackInputRoute> m_route;
    int m_watch = 0;
    QByteArray m_peer;  // the device's port, linked by us
};

// The built-in synthesizer playing in the client: what the window sends goes through the ring to
// the process callback, which plays it at the start of the next cycle.
class JackSynthConnection : public MidiOutputConnection {
public:
    JackSynthConnection(std::shared_ptr<JackClient> client,
                        std::shared_ptr<SynthesizerEngine> engine, jack_port_t* left,
                        jack_port_t* right, std::unique_ptr<MessageRing> ring)
        : m_client(std::move(client)),
          m_engine(std::move(engine)),
          m_route(std::make_shared<JackSynthRoute>()) {
        m_route->engine = m_engine.get();
        m_route->left = left;
        m_route->right = right;
        m_route->sends.ring = std::move(ring);
    }
    ~JackSynthConnection() override {
        if (m_watch) {
            m_client->unwatch(m_watch);
        }
        // Once no cycle renders it: the notes still sounding are let go, and the engine too
        // when nothing else holds it.
        m_route->sends.sink.store(nullptr, std::memory_order_release);
        m_client->detachSynthesizer(
            {{m_route->left, m_route->right},
             [route = m_route, engine = m_engine] { engine->stopAudio(); }});
    }
    JackSynthConnection(const JackSynthConnection&) = delete;
    JackSynthConnection& operator=(const JackSynthConnection&) = delete;

    // Heard at once, as FluidSynth's own JACK driver does it. Unheard, it does not open: the
    // synthesizer's own drivers carry the sound then.
    bool start(QString* error) {
        m_client->attachSynthesizer(m_route.get());
        if (!m_client->connectToPlayback(m_route->left, m_route->right, error)) {
            return false;
        }
        // Said at once, not at the next send: with the server the sound is gone.
        m_watch = m_client->watch({}, [this](const QString& reason) {
            m_gone = reason;
            if (MidiOutputSink* sink = m_route->sends.sink.load(std::memory_order_acquire)) {
                sink->failed(reason);
            }
        });
        return true;
    }

    bool send(std::span<const std::uint8_t> bytes, std::int16_t, QString* error) override {
        if (!reachable(m_gone, *m_client, error)) {
            return false;
        }
        if (!m_engine->isReady()) {
            // Said as the synthesizer says it when it plays through its own drivers.
            const QString failed = m_engine->loadError();
            if (!failed.isEmpty()) {
                *error = failed;
                return false;
            }
        }
        m_route->sends.queue(bytes);
        return true;
    }

    std::size_t maxExclusiveSize() const override { return DefaultMaxExclusiveSize; }

    // In order with the short messages: through the same ring, played in the cycle.
    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        if (!reachable(m_gone, *m_client, error)) {
            return false;
        }
        if (!m_engine->isReady() && !m_engine->loadError().isEmpty()) {
            *error = m_engine->loadError();
            return false;
        }
        m_route->sends.queueExclusive(bytes);
        return true;
    }

    void setSink(MidiOutputSink* sink) override {
        m_route->sends.sink.store(sink, std::memory_order_release);
        if (sink && !m_gone.isEmpty()) {
            sink->failed(m_gone);  // it went while opening
        }
    }

private:
    std::shared_ptr<JackClient> m_client;
    std::shared_ptr<SynthesizerEngine> m_engine;
    std::shared_ptr<JackSynthRoute> m_route;
    int m_watch = 0;
    QString m_gone;
};

// Our port for device on client: "in" or "out" for a device of the server, the device's own
// name for a virtual one. nullptr, with *error set, when there is none to be had.
jack_port_t* registerPortFor(JackClient* client, const MidiDevice& device, bool input, bool* kept,
                             QByteArray* keptPeer, QString* error) {
    if (!client) {
        *error = QStringLiteral("no JACK server is running");
        return nullptr;
    }
    if (input ? client->hasInput() : client->hasOutput()) {
        *error = input ? QStringLiteral("Velmoro's JACK input is already open")
                       : QStringLiteral("Velmoro's JACK output is already open");
        return nullptr;
    }
    // An input is connected from a port that sends, an output to one that receives.
    if (!device.isVirtual && !client->ports(input).contains(device.portName)) {
        *error = QStringLiteral("it is no longer there");
        return nullptr;
    }
    const QByteArray& name =
        device.isVirtual ? device.portName : (input ? InPortName : OutPortName);
    // The port just closed, if it has that name: kept registered, with its links.
    if (jack_port_t* port = client->takeKeptPort(name, input, keptPeer)) {
        *kept = true;
        return port;
    }
    return client->registerPort(name, input, error);
}

}  // namespace

std::shared_ptr<JackBackend> JackBackend::create(const QString& clientName) {
    std::unique_ptr<BoundedRequests> stalledOpen;
    auto client = JackClient::open(clientName, &stalledOpen);
    if (!client) {
        return nullptr;
    }
    return std::shared_ptr<JackBackend>(new JackBackend(clientName, std::move(client)));
}

std::shared_ptr<JackBackend> JackBackend::createLookingForServer(const QString& clientName) {
    return std::shared_ptr<JackBackend>(new JackBackend(clientName, nullptr));
}

JackBackend::JackBackend(QString clientName, std::shared_ptr<JackClient> client)
    : m_clientName(std::move(clientName)),
      m_client(std::move(client)),
      m_serverStarts(m_client ? 1 : 0) {}

JackBackend::~JackBackend() = default;

QString JackBackend::noClientReason() const {
    return m_stalledOpen || m_stalledClient ? JackServerWords::stalled()
                                            : QStringLiteral("no JACK server is running");
}

QString JackBackend::clientName() const {
    return m_client ? m_client->name() : m_clientName;
}

std::shared_ptr<JackClient> JackBackend::liveClient() {
    if (m_client && m_client->unresponsive()) {
        if (!m_client->serverGone()) {
            m_stalledClient = m_client;
        }
        m_client.reset();  // let go of the stopped server before looking for a new one
    }
    // A server that has not answered yet is not asked again: nothing waits for it twice.
    if (awaitingAnswer()) {
        return nullptr;
    }
    m_stalledOpen.reset();
    m_stalledClient.reset();
    if (!m_client) {
        m_client = JackClient::open(m_clientName, &m_stalledOpen);
        if (m_client) {
            ++m_serverStarts;
        }
    }
    return m_client;
}

bool JackBackend::awaitingAnswer() const {
    return (m_stalledOpen && !m_stalledOpen->stallEnded()) ||
           (m_stalledClient && !m_stalledClient->stallEnded());
}

bool JackBackend::stalled() const {
    return awaitingAnswer() || (m_client && m_client->unresponsive() && !m_client->serverGone());
}

QString JackBackend::driverBarred(const std::string& driver) const {
    return driver == "jack" && stalled() ? JackServerWords::stalled() : QString();
}

bool JackBackend::libraryIsPipeWire() {
    return JackClient::libraryIsPipeWire();
}

QList<QByteArray> JackBackend::portNames(bool sources) {
    const auto client = liveClient();
    return client ? client->ports(sources) : QList<QByteArray>();
}

QList<QByteArray> JackBackend::bridgedAlsaPorts() {
    const auto client = liveClient();
    return client ? client->bridgedAlsaPorts() : QList<QByteArray>();
}

std::vector<MidiDevice> JackBackend::outputDevices() {
    return devices(false);
}

std::vector<MidiDevice> JackBackend::inputDevices() {
    return devices(true);
}

std::vector<MidiDevice> JackBackend::devices(bool sources) {
    const auto client = liveClient();
    if (!client) {
        return {};
    }
    // The ALSA sequencer's ports as a bridge shows them (PipeWire's JACK does): Midi Through is
    // marked, so that it comes after the real devices and is never taken for one.
    return SystemPortNames::listedWithVirtual(sources, client->ports(sources), m_clientName,
                                              client->name(), m_namePrefix);
}

std::unique_ptr<MidiOutputConnection> JackBackend::openOutput(const MidiDevice& device,
                                                              QString* error) {
    const auto client = liveClient();
    if (!client) {
        *error = noClientReason();
        return nullptr;
    }
    auto ring = CallbackSends::createRing();
    if (!ring) {
        *error = NoMemoryForSends;
        return nullptr;
    }
    bool kept = false;
    QByteArray keptPeer;
    jack_port_t* port = registerPortFor(client.get(), device, false, &kept, &keptPeer, error);
    if (!port) {
        return nullptr;
    }
    auto connection = std::make_unique<JackOutputConnection>(client, port, std::move(ring));
    if (!connection->start(device.isVirtual ? QByteArray() : device.portName, keptPeer, error)) {
        return nullptr;
    }
    return connection;
}

std::unique_ptr<MidiOutputConnection> JackBackend::openSynthesizer(
    std::shared_ptr<SynthesizerEngine> engine, QString* error) {
    const auto client = liveClient();
    if (!client) {
        *error = QStringLiteral("no JACK server is running");
        return nullptr;
    }
    if (client->hasSynthesizer()) {
        *error = QStringLiteral("Velmoro's synthesizer already plays on JACK");
        return nullptr;
    }
    auto ring = CallbackSends::createRing();
    if (!ring) {
        *error = NoMemoryForSends;
        return nullptr;
    }
    jack_port_t* left = client->registerAudioOutput(SynthLeftPortName, error);
    if (!left) {
        return nullptr;
    }
    jack_port_t* right = client->registerAudioOutput(SynthRightPortName, error);
    if (!right) {
        client->unregisterPort(left);
        return nullptr;
    }
    auto connection = std::make_unique<JackSynthConnection>(client, std::move(engine), left, right,
                                                            std::move(ring));
    if (!connection->start(error)) {
        return nullptr;
    }
    return connection;
}

std::unique_ptr<MidiInputConnection> JackBackend::openInput(const MidiDevice& device,
                                                            MidiInputSink* sink, QString* error) {
    const auto client = liveClient();
    if (!client) {
        *error = noClientReason();
        return nullptr;
    }
    bool kept = false;
    QByteArray keptPeer;
    jack_port_t* port = registerPortFor(client.get(), device, true, &kept, &keptPeer, error);
    if (!port) {
        return nullptr;
    }
    auto connection = std::make_unique<JackInputConnection>(client, port, sink);
    if (!connection->start(device.isVirtual ? QByteArray() : device.portName, keptPeer, error)) {
        return nullptr;
    }
    return connection;
}
