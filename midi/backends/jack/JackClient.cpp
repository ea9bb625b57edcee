#include "JackClient.h"

#include "BoundedRequests.h"
#include "JackRoutes.h"
#include "JackServerWords.h"
#include "devices/InstanceNames.h"
#include "devices/SystemPortNames.h"

#include <jack/midiport.h>
#include <jack/session.h>

#include <QObject>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// How long closing waits for a cycle in progress to end, or for an output's ring to be sent.
// What a cycle may still reach is never freed when the wait runs out: it is kept until a later
// look finds the cycle over.
constexpr auto CycleWait = std::chrono::milliseconds(500);

// How long the window thread waits for the server to answer a request (opening or closing the
// client, registering a port, connecting): a server that takes longer is stalled (stopped, or
// the machine swaps), and the program goes on without it.
constexpr auto RequestBound = std::chrono::milliseconds(1500);

void silence(const char*) {}

// Whether a client other than ours goes by name: the server names the first of them.
bool nameHeldByAnother(jack_client_t* handle, const QByteArray& name) {
    char* ours = jack_client_get_uuid(handle);
    char* named = jack_get_uuid_for_client_name(handle, name.constData());
    const bool another = ours && named && std::strcmp(ours, named) != 0;
    jack_free(named);
    jack_free(ours);
    return another;
}

// The client a port's full name names.
QByteArray clientOf(const QByteArray& portName) {
    return portName.left(portName.indexOf(':'));
}
}  // namespace

std::shared_ptr<JackClient> JackClient::open(const QString& name,
                                             std::unique_ptr<BoundedRequests>* stalledOpen) {
    // libjack prints every failure to connect; a missing server is no news to the user.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        jack_set_error_function(silence);
        jack_set_info_function(silence);
    });
    // Without a server the open fails at once; a stopped one never answers.
    struct Opening {
        std::mutex mutex;
        jack_client_t* handle = nullptr;
        bool abandoned = false;
    };
    auto opening = std::make_shared<Opening>();
    auto requests = std::make_unique<BoundedRequests>(RequestBound);
    const bool answered = requests->run([opening, name] {
        // The exact name, so that a copy of the program that runs already keeps its own and this
        // one takes the next of the scheme: "Velmoro", "Velmoro (2)", ...
        jack_client_t* handle = nullptr;
        for (int n = 1; !handle && n <= InstanceNames::MostInstances; ++n) {
            jack_status_t status{};
            const QByteArray exact = InstanceNames::nth(name, n).toUtf8();
            handle = jack_client_open(exact.constData(),
                                      JackOptions(JackNoStartServer | JackUseExactName), &status);
            // jackd refuses a taken name as a server error, not always as one not unique.
            if (!handle && (status & (JackNameNotUnique | JackServerError)) == 0) {
                break;  // no server: another name would fare no better
            }
            if (handle && nameHeldByAnother(handle, exact)) {
                jack_client_close(handle);  // PipeWire's JACK lets two clients share a name
                handle = nullptr;
            }
        }
        {
            std::lock_guard lock(opening->mutex);
            if (!opening->abandoned) {
                opening->handle = handle;
                return;
            }
        }
        if (handle) {
            jack_client_close(handle);  // given up on: the server answered after all
        }
    });
    jack_client_t* handle = nullptr;
    {
        std::lock_guard lock(opening->mutex);
        opening->abandoned = !answered;
        handle = answered ? opening->handle : nullptr;
    }
    if (!answered) {
        *stalledOpen = std::move(requests);
        return nullptr;
    }
    if (!handle) {
        return nullptr;
    }
    std::shared_ptr<JackClient> client(new JackClient(handle, std::move(requests)),
                                       &JackClient::release);
    if (!client->activate()) {
        return nullptr;  // the deleter closes the client, or leaves it to a stalled server
    }
    return client;
}

bool JackClient::activate() {
    jack_set_process_callback(m_handle, &JackCycle::process, &m_cycle);
    jack_on_info_shutdown(m_handle, &JackClient::serverStopped, this);
    // PipeWire's JACK may tell only the plain one (jackd's tells the other when both are set).
    jack_on_shutdown(
        m_handle, [](void* self) { serverStopped(JackFailure, nullptr, self); }, this);
    // No xrun callback: jackd2 queues one notification per cut-short cycle to every client that
    // has one, and when a client cannot read them for about a second (stopped, or swapped out)
    // the server's request thread blocks for good and every client's next request hangs,
    // closing ours among them. The process thread sees its own late cycles instead.
    jack_set_port_registration_callback(m_handle, &JackClient::portRegistered, this);
    jack_set_client_registration_callback(m_handle, &JackClient::clientRegistered, this);
    jack_set_port_connect_callback(m_handle, &JackClient::portConnected, this);
    auto activated = std::make_shared<int>(-1);
    return request([handle = m_handle, activated] { *activated = jack_activate(handle); }) &&
           *activated == 0;
}

JackClient::JackClient(jack_client_t* handle, std::unique_ptr<BoundedRequests> requests)
    : m_handle(handle),
      m_requests(std::move(requests)),
      m_cycle(handle),
      m_watches(handle, [this] { return trouble(); }) {}

JackClient::~JackClient() = default;

bool JackClient::libraryIsPipeWire() {
    return JackServerWords::libraryIsPipeWire();
}

QString JackClient::serverName() {
    return JackServerWords::name();
}

bool JackClient::unresponsive() const {
    return serverGone() || m_requests->stalled();
}

bool JackClient::stallEnded() const {
    return m_requests->stallEnded();
}

void JackClient::release(JackClient* client) {
    // A client of a stopped server is left as it is: libjack can crash closing it once another
    // client has failed to open since, which is what happens when the user looks for devices.
    if (client->serverGone()) {
        client->letGoOfRetired();
        if (!client->m_retired.empty()) {
            // A cycle that never ended may still reach them: kept for good rather than freed.
            new std::vector<Retired>(std::move(client->m_retired));
        }
        delete client;
        return;
    }
    jack_client_t* handle = client->m_handle;
    if (client->request([handle] { jack_client_close(handle); })) {
        // Closed: no cycle runs any more, and the ports went with the client.
        for (Retired& retired : client->m_retired) {
            if (retired.leftovers.release) {
                retired.leftovers.release();
            }
        }
        delete client;
    }
    // Else the server stalled: the close goes on alone, and the client stays with what its
    // cycles may reach, since its callbacks run again should the server go on before the close
    // is through.
}

bool JackClient::request(std::function<void()> request) {
    if (serverGone()) {
        return false;
    }
    if (m_requests->run(std::move(request))) {
        return true;
    }
    m_watches.wake();  // the open ports say that the server stalled
    return false;
}

QList<QByteArray> JackClient::ports(bool sources) const {
    QList<QByteArray> names;
    if (unresponsive()) {
        return names;
    }
    const char** ports = jack_get_ports(m_handle, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        sources ? JackPortIsOutput : JackPortIsInput);
    if (!ports) {
        return names;
    }
    for (const char** port = ports; *port; ++port) {
        names << QByteArray(*port);
    }
    jack_free(ports);
    return names;
}

QList<QByteArray> JackClient::bridgedAlsaPorts() const {
    QList<QByteArray> names;
    if (unresponsive()) {
        return names;
    }
    const char** ports = jack_get_ports(m_handle, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
    if (!ports) {
        return names;
    }
    // PipeWire's JACK gives a bridge port its object path ("alsa:seq:default:client_16:
    // capture_0") and the sequencer's own name of the port ("Virtual Raw MIDI 0-0:VirMIDI 0-0")
    // as its aliases. The port's name may not tell the sequencer's client: the bridge names the
    // ports of a card's clients after the card ("Virtual MIDI Card 1:(capture_0) VirMIDI 0-0").
    const auto size = static_cast<std::size_t>(jack_port_name_size());
    std::vector<char> first(size);
    std::vector<char> second(size);
    std::array<char*, 2> aliases{first.data(), second.data()};
    for (const char** port = ports; *port; ++port) {
        const jack_port_t* handle = jack_port_by_name(m_handle, *port);
        if (!handle || jack_port_get_aliases(handle, aliases.data()) < 2) {
            continue;
        }
        const QByteArray path(aliases[0]);
        const QByteArray alsaPort(aliases[1]);
        if (path.startsWith("alsa:seq:") && alsaPort.contains(':') && !names.contains(alsaPort)) {
            names << alsaPort;
        }
    }
    jack_free(ports);
    return names;
}

jack_port_t* JackClient::registerPort(const QByteArray& shortName, bool input, QString* error) {
    letGoOfRetired();  // a port of the same name that a closed connection left goes first
    auto port = std::make_shared<jack_port_t*>(nullptr);
    if (!request([handle = m_handle, name = shortName, input, port] {
            *port = jack_port_register(handle, name.constData(), JACK_DEFAULT_MIDI_TYPE,
                                       input ? JackPortIsInput : JackPortIsOutput, 0);
        })) {
        *error = serverGone() ? JackServerWords::stopped() : JackServerWords::stalled();
        return nullptr;
    }
    if (!*port) {
        *error = QStringLiteral("JACK refused the port \"%1\"")
                     .arg(SystemPortNames::readable(shortName));
    }
    return *port;
}

jack_port_t* JackClient::registerAudioOutput(const QString& shortName, QString* error) {
    letGoOfRetired();
    auto port = std::make_shared<jack_port_t*>(nullptr);
    if (!request([handle = m_handle, name = shortName.toUtf8(), port] {
            *port = jack_port_register(handle, name.constData(), JACK_DEFAULT_AUDIO_TYPE,
                                       JackPortIsOutput, 0);
        })) {
        *error = serverGone() ? JackServerWords::stopped() : JackServerWords::stalled();
        return nullptr;
    }
    if (!*port) {
        *error = QStringLiteral("JACK refused the port \"%1\"").arg(shortName);
    }
    return *port;
}

bool JackClient::connectToPlayback(jack_port_t* left, jack_port_t* right, QString* error) {
    const char** playback = jack_get_ports(m_handle, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsPhysical | JackPortIsInput);
    if (!playback || !playback[0]) {
        jack_free(playback);
        return true;  // nothing to play on: other programs may still connect to the ports
    }
    // One playback port takes both channels.
    const QByteArray first = playback[0];
    const QByteArray second = playback[1] ? playback[1] : playback[0];
    jack_free(playback);
    const QByteArray leftName = jack_port_name(left);
    const QByteArray rightName = jack_port_name(right);
    auto results = std::make_shared<std::array<int, 2>>();
    if (!request([handle = m_handle, leftName, rightName, first, second, results] {
            (*results)[0] = jack_connect(handle, leftName.constData(), first.constData());
            (*results)[1] = jack_connect(handle, rightName.constData(), second.constData());
        })) {
        *error = serverGone() ? JackServerWords::stopped() : JackServerWords::stalled();
        return false;
    }
    for (const auto& [result, from, to] : {std::tuple{(*results)[0], leftName, first},
                                           std::tuple{(*results)[1], rightName, second}}) {
        if (result != 0 && result != EEXIST) {
            *error = QStringLiteral("JACK could not connect \"%1\" to \"%2\"")
                         .arg(SystemPortNames::readable(from), SystemPortNames::readable(to));
            return false;
        }
    }
    return true;
}

void JackClient::unregisterPort(jack_port_t* port) {
    if (!unresponsive()) {
        request([handle = m_handle, port] { jack_port_unregister(handle, port); });
    }
}

void JackClient::rememberLinks(jack_port_t* port, const QByteArray& except) {
    // Read from the graph the client holds: no request to the server.
    QList<QByteArray> links;
    if (const char** linked = jack_port_get_all_connections(m_handle, port)) {
        for (const char** name = linked; *name; ++name) {
            if (except != *name) {
                links << QByteArray(*name);
            }
        }
        jack_free(static_cast<void*>(linked));
    }
    const QByteArray shortName = jack_port_short_name(port);
    if (links.isEmpty()) {
        m_keptLinks.remove(shortName);
    } else {
        m_keptLinks.insert(shortName, links);
    }
}

void JackClient::restoreLinks(jack_port_t* port, bool input) {
    const QList<QByteArray> links = m_keptLinks.take(jack_port_short_name(port));
    const QByteArray own = jack_port_name(port);
    for (const QByteArray& other : links) {
        if (!jack_port_by_name(m_handle, other.constData()) ||
            jack_port_connected_to(port, other.constData())) {
            continue;  // gone meanwhile, or linked again already
        }
        QString ignored;  // a link that cannot be made again is as if the other end had gone
        input ? connect(other, own, &ignored) : connect(own, other, &ignored);
    }
}

bool JackClient::connect(const QByteArray& from, const QByteArray& to, QString* error, bool* made) {
    auto result = std::make_shared<int>(0);
    if (!request([handle = m_handle, from, to, result] {
            *result = jack_connect(handle, from.constData(), to.constData());
        })) {
        *error = serverGone() ? JackServerWords::stopped() : JackServerWords::stalled();
        return false;
    }
    if (*result != 0 && *result != EEXIST) {
        *error = QStringLiteral("JACK could not connect \"%1\" to \"%2\"")
                     .arg(SystemPortNames::readable(from), SystemPortNames::readable(to));
        return false;
    }
    if (made) {
        *made = *result == 0;
    }
    return true;
}

void JackClient::keepPort(jack_port_t* port, bool input, QByteArray peer, Leftovers leftovers) {
    letGoKept(input);
    if (input) {
        m_keptRoute.port = port;
        m_keptRoute.sink = &m_keptSink;
        m_keptRoute.thru = nullptr;
        m_keptSink.arrived.store(0, std::memory_order_relaxed);
        attachInput(&m_keptRoute);  // in the input's place at once: nothing goes uncounted
        retire(std::move(leftovers));
    } else {
        detachOutput(std::move(leftovers));
        m_cycle.setIdleOutput(port);
    }
    m_kept[input ? 1 : 0] = {port, std::move(peer)};
}

jack_port_t* JackClient::takeKeptPort(const QByteArray& shortName, bool input, QByteArray* peer) {
    Kept& kept = m_kept[input ? 1 : 0];
    if (!kept.port || shortName != jack_port_short_name(kept.port)) {
        letGoKept(input);
        return nullptr;
    }
    // The kept input's route stays until the input's own takes its place, and the kept
    // output's buffer is emptied until the output's own route takes it over.
    *peer = std::exchange(kept.peer, QByteArray());
    return std::exchange(kept.port, nullptr);
}

void JackClient::letGoKept(bool input) {
    Kept& kept = m_kept[input ? 1 : 0];
    if (!kept.port) {
        return;
    }
    rememberLinks(kept.port, kept.peer);
    if (input) {
        detachInput({{kept.port}, {}});
    } else {
        m_cycle.setIdleOutput(nullptr);
        retire({{kept.port}, {}});
    }
    kept = {};
}

bool JackClient::disconnect(const QByteArray& from, const QByteArray& to) {
    auto result = std::make_shared<int>(0);
    return request([handle = m_handle, from, to, result] {
               *result = jack_disconnect(handle, from.constData(), to.constData());
           }) &&
           *result == 0;
}

bool JackClient::linksLead(const QByteArray& from, const QByteArray& to) const {
    // Each client's ports that send, by the clients they are linked to.
    QHash<QByteArray, QList<QByteArray>> next;
    if (const char** sending = jack_get_ports(m_handle, nullptr, nullptr, JackPortIsOutput)) {
        for (const char** name = sending; *name; ++name) {
            jack_port_t* port = jack_port_by_name(m_handle, *name);
            const char** linked = port ? jack_port_get_all_connections(m_handle, port) : nullptr;
            if (!linked) {
                continue;
            }
            QList<QByteArray>& clients = next[clientOf(*name)];
            for (const char** other = linked; *other; ++other) {
                clients << clientOf(*other);
            }
            jack_free(static_cast<void*>(linked));
        }
        jack_free(static_cast<void*>(sending));
    }
    QList<QByteArray> reached{from};
    for (qsizetype i = 0; i < reached.size(); ++i) {
        if (reached[i] == to) {
            return true;
        }
        for (const QByteArray& client : next.value(reached[i])) {
            if (!reached.contains(client)) {
                reached << client;
            }
        }
    }
    return false;
}

void JackClient::setInputWire(const QByteArray& from, const QByteArray& to, bool made) {
    // A wire there already (a kept port's) is as late as it was when it was made.
    if (!made && m_inputWire.from == from && m_inputWire.to == to) {
        return;
    }
    if (from.isEmpty()) {
        m_inputWire = {};  // the virtual input: no wire of ours
        return;
    }
    m_inputWire = {from, to, linksLead(clientOf(to), clientOf(from))};
}

void JackClient::renewInputWire() {
    if (m_inputWire.from.isEmpty() || !m_inputWire.lateByALoop || unresponsive() ||
        linksLead(clientOf(m_inputWire.to), clientOf(m_inputWire.from))) {
        return;
    }
    m_inputWire.lateByALoop = false;
    request([handle = m_handle, from = m_inputWire.from, to = m_inputWire.to] {
        jack_disconnect(handle, from.constData(), to.constData());
        jack_connect(handle, from.constData(), to.constData());
    });
}

void JackClient::detachInput(Leftovers leftovers) {
    m_inputWire = {};
    m_cycle.setInput(nullptr);
    retire(std::move(leftovers));
}

void JackClient::detachOutput(Leftovers leftovers) {
    m_cycle.setOutput(nullptr);
    retire(std::move(leftovers));
}

void JackClient::detachSynthesizer(Leftovers leftovers) {
    m_cycle.setSynthesizer(nullptr);
    retire(std::move(leftovers));
}

// The route was detached (a sequentially consistent store) before the cycle count is read here,
// and a cycle counts up (likewise) before it reads its routes. So a cycle that begins after this
// read finds the route gone, and the only one that may still hold it is one running now: the
// count is odd then, and moves on when it ends. The window thread waits a little for that
// (within CycleWait, never for a stalled server); a cycle that takes longer keeps what it may
// use until a later look (the next detach or port registration, or the client's closing) finds
// it over.
void JackClient::retire(Leftovers leftovers) {
    const std::uint64_t cycleCount = m_cycle.cycleCount();
    m_retired.push_back({cycleCount, std::move(leftovers)});
    waitForCyclesToPass(cycleCount);
    letGoOfRetired();
}

void JackClient::waitForCyclesToPass(std::uint64_t cycleCount) const {
    const auto deadline = std::chrono::steady_clock::now() + CycleWait;
    while (!cyclesPassed(cycleCount) && !unresponsive() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The input's own route was attached before the count is read here, as a route is detached
// before retire() reads it: only a cycle running now may still count at the kept route.
std::uint64_t JackClient::takeArrivedWhileKept() {
    waitForCyclesToPass(m_cycle.cycleCount());
    return m_keptSink.arrived.exchange(0, std::memory_order_acq_rel);
}

bool JackClient::cyclesPassed(std::uint64_t cycleCount) const {
    return cycleCount % 2 == 0 || m_cycle.cycleCount() != cycleCount;
}

void JackClient::letGoOfRetired() {
    std::vector<Retired> passed;
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        if (cyclesPassed(it->cycleCount)) {
            passed.push_back(std::move(*it));
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
    for (Retired& retired : passed) {
        for (jack_port_t* port : retired.leftovers.ports) {
            unregisterPort(port);
        }
        if (retired.leftovers.release) {
            retired.leftovers.release();
        }
    }
}

void JackClient::waitUntilSent(JackOutputRoute* route) const {
    route->closing.store(true, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + CycleWait;
    while (!serverGone() && std::chrono::steady_clock::now() < deadline) {
        // Looked at between two cycles, with none begun meanwhile: no later cycle writes more.
        const std::uint64_t cycles = m_cycle.cycleCount();
        if (cycles % 2 == 0 && route->sends.ring->empty() &&
            !route->holdsEvents.load(std::memory_order_acquire) && m_cycle.cycleCount() == cycles) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void JackClient::serverStopped(jack_status_t, const char*, void* self) {
    auto* client = static_cast<JackClient*>(self);
    client->m_serverGone.store(true, std::memory_order_release);
    client->m_watches.wake();
}

// A port that goes is told here by its id while a lookup by its name may still find it (jackd
// removes a closed client's ports only after telling), so the departure is kept as told.
void JackClient::portRegistered(jack_port_id_t id, int registered, void* self) {
    if (registered) {
        return;
    }
    auto* client = static_cast<JackClient*>(self);
    jack_port_t* port = jack_port_by_id(client->m_handle, id);
    client->m_watches.portGone(port, port ? jack_port_name(port) : nullptr);
}

void JackClient::clientRegistered(const char* name, int registered, void* self) {
    if (!registered && name) {
        static_cast<JackClient*>(self)->m_watches.clientGone(name);
    }
}

void JackClient::portConnected(jack_port_id_t, jack_port_id_t, int connected, void* self) {
    if (!connected) {
        static_cast<JackClient*>(self)->m_watches.wake();
    }
}

QString JackClient::trouble() const {
    if (serverGone()) {
        return JackServerWords::stopped();
    }
    if (m_requests->stalled()) {
        return JackServerWords::stalled();
    }
    return {};
}
