/*
 * Keeps one connection to the PipeWire server, with a mirror of the graph's nodes, ports and
 * sinks, and one filter node whose ports are added, linked and removed on request. Registry events
 * fill the mirror on the loop's thread under the graph mutex, and callers look ports up in it by
 * name before linking them. Requests to the server hold the loop lock and wait, for a bounded
 * time, until an event signals that they are done. The process callback hands each quantum to the
 * cycle object, and a route is detached by clearing it there and then waiting for a running
 * quantum to end. Lost servers and departed ports wake the watches, which report each loss once.
 */
#include "PipeWireClient.h"

#include "PipeWireControl.h"
#include "concurrency/ThreadWaker.h"
#include "devices/InstanceNames.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <QObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// How long the window thread waits for the server to answer (connecting, adding a port,
// linking): a server that takes longer is stalled (stopped, or the machine swaps), and the
// program goes on without it.
constexpr std::int64_t RequestBoundNanoseconds = 1'500'000'000;
// How long closing waits for a quantum in progress to end.
constexpr auto CycleWait = std::chrono::milliseconds(500);
// Stands for an id not known yet: the node's before the filter is connected, or a watched port's
// when no port has its name.
constexpr std::uint32_t NoId = 0xFFFFFFFF;

// The dictionary may be null for an object announced without properties, and the result is null
// when the key is absent, so callers test it before use.
const char* property(const spa_dict* props, const char* key) {
    return props ? spa_dict_lookup(props, key) : nullptr;
}

bool isMidiFormat(const char* format) {
    return format && (std::strcmp(format, PipeWireControl::BytesFormat) == 0 ||
                      std::strcmp(format, PipeWireControl::UmpFormat) == 0);
}

// Given to the program's own audio ports and compared with the announced ones, so the whole string
// has to match.
constexpr const char* AudioFormat = "32 bit float mono audio";

// A port may be announced without a format, so null counts as not audio.
bool isAudioFormat(const char* format) {
    return format && std::strcmp(format, AudioFormat) == 0;
}

// The node name in the metadata's value for the default sink: {"name":"alsa_output.pci..."}.
QByteArray nodeNameIn(const char* json) {
    // For {"name":"abc"} the key is found at 1 and is 7 long, so the search for the opening quote
    // starts at 8 and finds it there; the closing one is at 12, and mid(9, 3) gives abc. Spaces
    // between the colon and the value are skipped by the same search. Null, or text without the
    // key or a closing quote, gives an empty name.
    const QByteArray value(json ? json : "");
    const QByteArray key = QByteArrayLiteral("\"name\":");
    const qsizetype at = value.indexOf(key);
    if (at < 0) {
        return {};
    }
    const qsizetype open = value.indexOf('"', at + key.size());
    const qsizetype close = open < 0 ? -1 : value.indexOf('"', open + 1);
    return close < 0 ? QByteArray() : value.mid(open + 1, close - open - 1);
}

// The running library's version, major and minor, as it says it (not as it was built).
std::pair<int, int> libraryVersion() {
    int major = 0;
    int minor = 0;
    // "1.4.2" gives {1, 4}. A text that does not begin with two numbers gives {0, 0}, which counts
    // as the oldest library: MIDI as bytes, and the separate real-time configuration.
    if (std::sscanf(pw_get_library_version(), "%d.%d", &major, &minor) < 2) {
        return {0, 0};
    }
    return {major, minor};
}

}  // namespace

/// A link the program made, with what the server said of it.
struct PipeWireClient::Link {
    int key = 0;
    pw_proxy* proxy = nullptr;
    // The library links these hooks into its own lists, and the callbacks are given the Link's
    // address. A Link therefore must not move, and its proxy has to be destroyed before it is
    // freed.
    spa_hook proxyListener{};
    spa_hook linkListener{};
    // The callbacks of a link receive the Link alone, so it carries the loop they have to signal.
    pw_thread_loop* loop = nullptr;
    // Written by the callbacks on the loop's thread and read by linkPorts() while it holds the
    // loop lock.
    int state = PW_LINK_STATE_INIT;
    QString error;
};

// The library keeps pointers to these hooks and event tables instead of copying them, so they have
// to live as long as the objects they listen to.
struct PipeWireClient::Listeners {
    spa_hook core{};
    spa_hook registry{};
    spa_hook filter{};
    spa_hook metadata{};
    pw_core_events coreEvents{};
    pw_registry_events registryEvents{};
    pw_filter_events filterEvents{};
    pw_metadata_events metadataEvents{};
};

// The functions PipeWire calls, each with the client or the Link as its data. They run on the
// loop's thread with the loop lock held, except filterProcess(), which runs on the real-time data
// thread.
struct PipeWireCallbacks {
    static void coreDone(void* data, std::uint32_t id, int seq) {
        auto* client = static_cast<PipeWireClient*>(data);
        if (id == PW_ID_CORE) {
            // No atomic is needed: roundtrip() reads the number under the loop lock, which is held
            // here too. An answer that comes after the wait was given up still clears the stall,
            // so requests are tried again.
            client->m_doneSeq = seq;
            client->m_stalled.store(false, std::memory_order_release);
            pw_thread_loop_signal(client->m_loop, false);
        }
    }

    static void coreError(void* data, std::uint32_t id, int, int res, const char*) {
        auto* client = static_cast<PipeWireClient*>(data);
        // A broken pipe on the core means that the connection itself is lost. Errors of other
        // objects, or with other codes, do not end the client.
        if (id == PW_ID_CORE && res == -EPIPE) {
            client->m_serverGone.store(true, std::memory_order_release);
            pw_thread_loop_signal(client->m_loop, false);
            client->wake();
        }
    }

    static void registryGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                               std::uint32_t, const spa_dict* props) {
        auto* client = static_cast<PipeWireClient*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* name = property(props, PW_KEY_NODE_NAME);
            const char* mediaClass = property(props, PW_KEY_MEDIA_CLASS);
            std::lock_guard lock(client->m_graphMutex);
            // A node without a name is stored too, with an empty one, because ports are listed
            // only when their node is known.
            client->m_nodes[id] = QByteArray(name ? name : "");
            if (mediaClass && std::strcmp(mediaClass, "Audio/Sink") == 0) {
                // Sinks and ports draw from one counter, so the numbers tell the order in which
                // they were announced, which ids do not, since the server may use them again.
                client->m_sinks[id] = client->m_announced++;
            }
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const char* name = property(props, PW_KEY_METADATA_NAME);
            // Several metadata objects can exist. The one named "default" holds the default
            // devices, and one binding of it is enough.
            if (!name || std::strcmp(name, "default") != 0 || client->m_metadata) {
                return;
            }
            client->m_metadata = static_cast<pw_proxy*>(
                pw_registry_bind(client->m_registry, id, type, PW_VERSION_METADATA, 0));
            if (client->m_metadata) {
                PipeWireClient::Listeners& listeners = *client->m_listeners;
                listeners.metadataEvents.version = PW_VERSION_METADATA_EVENTS;
                listeners.metadataEvents.property = &PipeWireCallbacks::metadataProperty;
                pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(client->m_metadata),
                                         &listeners.metadata, &listeners.metadataEvents, client);
            }
            return;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            const char* format = property(props, PW_KEY_FORMAT_DSP);
            const char* name = property(props, PW_KEY_PORT_NAME);
            const char* direction = property(props, PW_KEY_PORT_DIRECTION);
            const char* node = property(props, PW_KEY_NODE_ID);
            const bool audio = isAudioFormat(format);
            if ((!isMidiFormat(format) && !audio) || !name || !direction || !node) {
                return;
            }
            // The bridge of the ALSA sequencer names the sequencer's port in its alias.
            const char* path = property(props, PW_KEY_OBJECT_PATH);
            const char* alias = property(props, PW_KEY_PORT_ALIAS);
            // Compares the 9 characters of the prefix alone, since the rest of the path differs
            // from port to port.
            const bool bridged = path && alias && std::strncmp(path, "alsa:seq:", 9) == 0;
            std::lock_guard lock(client->m_graphMutex);
            client->m_ports[id] = {static_cast<std::uint32_t>(std::strtoul(node, nullptr, 10)),
                                   QByteArray(name),
                                   std::strcmp(direction, "out") == 0,
                                   QByteArray(format),
                                   client->m_announced++,
                                   bridged ? QByteArray(alias) : QByteArray(),
                                   audio};
        } else {
            return;
        }
        pw_thread_loop_signal(client->m_loop, false);  // a port of ours may be awaited
    }

    static void registryGlobalRemove(void* data, std::uint32_t id) {
        auto* client = static_cast<PipeWireClient*>(data);
        {
            std::lock_guard lock(client->m_graphMutex);
            // A sink is also in the node table, so it is erased apart from the test below. An id
            // found in neither the ports nor the nodes belongs to something not tracked here, and
            // no one is woken for it.
            client->m_sinks.erase(id);
            if (client->m_ports.erase(id) == 0 && client->m_nodes.erase(id) == 0) {
                return;
            }
            // Kept only for watches, which look at what is there as they begin.
            if (!client->m_wakerReady.load(std::memory_order_acquire)) {
                return;
            }
            // The id is recorded as well as erased because the server may give it to a new object
            // before the watches are checked; looking it up in the port table alone would then
            // find that other port and miss the departure.
            client->m_departed.push_back(id);
        }
        client->wake();
    }

    static int metadataProperty(void* data, std::uint32_t subject, const char* key, const char*,
                                const char* value) {
        auto* client = static_cast<PipeWireClient*>(data);
        // A null value, sent when the entry is cleared, leaves the name empty, and
        // linkToPlayback() then falls back to the sink announced first.
        if (subject == PW_ID_CORE && key && std::strcmp(key, "default.audio.sink") == 0) {
            std::lock_guard lock(client->m_graphMutex);
            client->m_defaultSink = nodeNameIn(value);
        }
        return 0;
    }

    static void filterStateChanged(void* data, pw_filter_state, pw_filter_state state,
                                   const char*) {
        auto* client = static_cast<PipeWireClient*>(data);
        // The server has given the node its id by the time the filter is paused or streaming, so
        // connect() waits for this store before it counts as connected.
        if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) {
            client->m_nodeId.store(pw_filter_get_node_id(client->m_filter),
                                   std::memory_order_release);
        }
        pw_thread_loop_signal(client->m_loop, false);
    }

    static void filterProcess(void* data, spa_io_position* position) {
        // Runs on the real-time thread without the loop lock, so it must not take locks or wait,
        // and it goes straight to the cycle.
        PipeWireCycle::process(&static_cast<PipeWireClient*>(data)->m_cycle, position);
    }

    static void linkInfo(void* data, const pw_link_info* info) {
        auto* link = static_cast<PipeWireClient::Link*>(data);
        link->state = info->state;
        if (info->state == PW_LINK_STATE_ERROR && info->error) {
            link->error = QString::fromUtf8(info->error);
        }
        pw_thread_loop_signal(link->loop, false);
    }

    static void linkError(void* data, int, int res, const char* message) {
        auto* link = static_cast<PipeWireClient::Link*>(data);
        link->state = PW_LINK_STATE_ERROR;
        // The result is a negative errno value, so it is negated to get the system's text when the
        // server sent no message.
        link->error = message ? QString::fromUtf8(message) : QString::fromUtf8(std::strerror(-res));
        pw_thread_loop_signal(link->loop, false);
    }
};

std::shared_ptr<PipeWireClient> PipeWireClient::open(const QString& nodeName) {
    // The library is initialised once for the whole process, however often a client is opened as
    // servers come and go.
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    std::shared_ptr<PipeWireClient> client(new PipeWireClient(nodeName));
    // On failure the half-built client is dropped here, and its destructor takes down whatever
    // connect() had made by then.
    if (!client->connect()) {
        return nullptr;
    }
    return client;
}

PipeWireClient::PipeWireClient(const QString& nodeName)
    : m_baseName(nodeName.toUtf8()),
      m_nodeName(m_baseName),
      m_listeners(std::make_unique<Listeners>()) {
    const auto [major, minor] = libraryVersion();
    // 1.2 gives false, 1.4 and 2.0 give true.
    m_speaksUmp = major > 1 || (major == 1 && minor >= 4);
}

// Builds the connection step by step and returns false at the first that fails, leaving the
// clean-up to the destructor. From the moment the loop's thread runs, the loop lock is held, so
// callbacks run only while a wait gives it up.
bool PipeWireClient::connect() {
    m_loop = pw_thread_loop_new("velmoro-pipewire", nullptr);
    if (!m_loop) {
        return false;
    }
    // Before 1.0 the real-time data thread comes with a configuration of its own.
    const bool older = libraryVersion().first < 1;
    m_context = pw_context_new(
        pw_thread_loop_get_loop(m_loop),
        older ? pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr) : nullptr, 0);
    // The thread has to run before the first round trip, since it is the one that receives the
    // server's answers.
    if (!m_context || pw_thread_loop_start(m_loop) != 0) {
        return false;
    }
    pw_thread_loop_lock(m_loop);
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (!m_core) {
        pw_thread_loop_unlock(m_loop);
        return false;  // no server runs
    }
    Listeners& listeners = *m_listeners;
    listeners.coreEvents.version = PW_VERSION_CORE_EVENTS;
    listeners.coreEvents.done = &PipeWireCallbacks::coreDone;
    listeners.coreEvents.error = &PipeWireCallbacks::coreError;
    // The core listener comes before any round trip because the answer arrives through it, and the
    // registry listener below likewise, so that the first announcements are not lost.
    pw_core_add_listener(m_core, &listeners.core, &listeners.coreEvents, this);
    m_registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
    listeners.registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    listeners.registryEvents.global = &PipeWireCallbacks::registryGlobal;
    listeners.registryEvents.global_remove = &PipeWireCallbacks::registryGlobalRemove;
    pw_registry_add_listener(m_registry, &listeners.registry, &listeners.registryEvents, this);

    // Every node the graph has is announced before the first round trip ends: another running
    // copy keeps its name, and this one takes the next.
    if (!roundtrip()) {
        pw_thread_loop_unlock(m_loop);
        return false;
    }
    const QString base = QString::fromUtf8(m_baseName);
    // The node table is read without the graph mutex: only the loop's thread changes it, and that
    // thread cannot run callbacks while the loop lock is held here.
    const QString free = InstanceNames::firstFree(base, [this](const QString& name) {
        const QByteArray bytes = name.toUtf8();
        return std::any_of(m_nodes.begin(), m_nodes.end(),
                           [&](const auto& node) { return node.second == bytes; });
    });
    // An empty result means that every numbered name is taken; the last one is then used although
    // another node has it.
    m_nodeName =
        (free.isEmpty() ? InstanceNames::nth(base, InstanceNames::MostInstances) : free).toUtf8();

    // The node other programs see: named for the program, with its icon and a description.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP",
        PW_KEY_NODE_NAME, m_nodeName.constData(), PW_KEY_NODE_DESCRIPTION,
        "Velmoro: on-screen keyboard, MIDI thru and synthesizer", PW_KEY_APP_NAME, "Velmoro",
        PW_KEY_APP_ICON_NAME, "velmoro", PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
    m_filter = pw_filter_new(m_core, m_nodeName.constData(), props);
    if (!m_filter) {
        pw_thread_loop_unlock(m_loop);
        return false;
    }
    listeners.filterEvents.version = PW_VERSION_FILTER_EVENTS;
    listeners.filterEvents.state_changed = &PipeWireCallbacks::filterStateChanged;
    listeners.filterEvents.process = &PipeWireCallbacks::filterProcess;
    pw_filter_add_listener(m_filter, &listeners.filter, &listeners.filterEvents, this);
    // The flag puts the process callback on the data thread. The node's id is awaited because the
    // lookups use it to tell the program's own ports from those of others; without it the
    // program's ports could be listed as devices.
    const bool connected =
        pw_filter_connect(m_filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) == 0 && roundtrip() &&
        waitFor([this] { return m_nodeId.load(std::memory_order_acquire) != NoId; });
    pw_thread_loop_unlock(m_loop);
    return connected;
}

// Takes things down in the reverse of connect(), testing each since connect() may have stopped at
// any step. Proxies go under the loop lock and before the core they belong to. The lock is
// released before the thread is stopped, as stopping joins a thread that may need it, and the loop
// is destroyed last because the context uses it.
PipeWireClient::~PipeWireClient() {
    if (m_loop) {
        pw_thread_loop_lock(m_loop);
        for (auto& link : m_links) {
            pw_proxy_destroy(link->proxy);
        }
        m_links.clear();
        if (m_filter) {
            pw_filter_destroy(m_filter);
        }
        if (m_metadata) {
            pw_proxy_destroy(m_metadata);
        }
        if (m_registry) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m_registry));
        }
        if (m_core) {
            pw_core_disconnect(m_core);
        }
        pw_thread_loop_unlock(m_loop);
        pw_thread_loop_stop(m_loop);
    }
    if (m_context) {
        pw_context_destroy(m_context);
    }
    if (m_loop) {
        pw_thread_loop_destroy(m_loop);
    }
}

// A lost server stays lost for this client, while a stall ends with the server's next answer.
bool PipeWireClient::unresponsive() const {
    return serverGone() || m_stalled.load(std::memory_order_acquire);
}

// A null peer stands for a port with no given partner. With library 1.2 the result is Bytes
// whatever the peer; with 1.4 it is Bytes for a peer that announced the byte format and Ump
// otherwise.
PipeWireMidiFormat PipeWireClient::formatFor(const GraphPort* peer) const {
    if (!m_speaksUmp) {
        return PipeWireMidiFormat::Bytes;
    }
    if (peer && peer->format == PipeWireControl::BytesFormat) {
        return PipeWireMidiFormat::Bytes;  // an older program's port: linked as it speaks
    }
    return PipeWireMidiFormat::Ump;
}

// The caller must hold the loop lock and must not be on the loop's thread. The timed wait gives
// the lock up while it sleeps, which is what lets callbacks change the state that done() tests.
bool PipeWireClient::waitFor(const std::function<bool()>& done) {
    timespec until{};
    // The deadline is an absolute time, fixed once, so signals meant for something else do not
    // lengthen the wait.
    pw_thread_loop_get_time(m_loop, &until, RequestBoundNanoseconds);
    while (!done()) {
        if (serverGone()) {
            return false;
        }
        if (pw_thread_loop_timed_wait_full(m_loop, &until) != 0) {
            // Tested once more, since the condition may have come true just as the time ran out.
            return done();
        }
    }
    return true;
}

// Waits until the server has handled everything sent before, with the loop lock held by the
// caller. A client known to be stalled fails at once, so the window does not wait the full bound
// again at each request.
bool PipeWireClient::roundtrip() {
    if (unresponsive()) {
        return false;
    }
    const int seq = pw_core_sync(m_core, PW_ID_CORE, 0);
    // A higher number also counts, since answers come in the order of the requests.
    if (waitFor([this, seq] { return m_doneSeq >= seq; })) {
        return true;
    }
    if (!serverGone()) {
        m_stalled.store(true, std::memory_order_release);
        wake();  // the open ports say that the server stalled
    }
    return false;
}

QList<QByteArray> PipeWireClient::ports(bool sources) const {
    QList<QByteArray> names;
    if (unresponsive()) {
        return names;
    }
    std::lock_guard lock(m_graphMutex);
    // The pointers lead into the port table, so they are sorted and read while the mutex is still
    // held.
    std::vector<const AnnouncedPort*> announced;
    const std::uint32_t own = m_nodeId.load(std::memory_order_acquire);
    for (const auto& [id, port] : m_ports) {
        // Leaves out the program's own ports, and those whose node is not announced or has already
        // gone, as they have no full name.
        if (!port.audio && port.source == sources && port.node != own &&
            m_nodes.contains(port.node)) {
            announced.push_back(&port);
        }
    }
    std::ranges::sort(announced, {}, &AnnouncedPort::order);
    for (const AnnouncedPort* port : announced) {
        names << m_nodes.at(port->node) + ':' + port->portName;
    }
    return names;
}

QList<QByteArray> PipeWireClient::bridgedAlsaPorts() const {
    QList<QByteArray> names;
    std::lock_guard lock(m_graphMutex);
    for (const auto& [id, port] : m_ports) {
        // Several graph ports may carry the same alias; it is listed once.
        if (!port.bridgedAlsaPort.isEmpty() && !names.contains(port.bridgedAlsaPort)) {
            names << port.bridgedAlsaPort;
        }
    }
    return names;
}

// Finds the port's present ids by its full name. The joined names are compared whole, so colons
// inside a node's or port's name do no harm. When two ports share a name, the first one met is
// returned.
std::optional<PipeWireClient::GraphPort> PipeWireClient::port(const QByteArray& name,
                                                              bool source) const {
    std::lock_guard lock(m_graphMutex);
    const std::uint32_t own = m_nodeId.load(std::memory_order_acquire);
    for (const auto& [id, port] : m_ports) {
        const auto node = m_nodes.find(port.node);
        if (!port.audio && port.source == source && port.node != own && node != m_nodes.end() &&
            node->second + ':' + port.portName == name) {
            return GraphPort{id, port.node, name, port.format};
        }
    }
    return std::nullopt;
}

// Matches by port name alone, in either direction and for MIDI as well as audio, so the names of
// the program's own ports have to differ from each other.
std::optional<PipeWireClient::GraphPort> PipeWireClient::ownPort(const QByteArray& portName) const {
    std::lock_guard lock(m_graphMutex);
    const std::uint32_t own = m_nodeId.load(std::memory_order_acquire);
    for (const auto& [id, port] : m_ports) {
        if (port.node == own && port.portName == portName) {
            return GraphPort{id, port.node, m_nodeName + ':' + portName, port.format};
        }
    }
    return std::nullopt;
}

void* PipeWireClient::addPort(const QByteArray& name, bool input, PipeWireMidiFormat format,
                              QString* error) {
    return addAnyPort(name, input,
                      format == PipeWireMidiFormat::Ump ? PipeWireControl::UmpFormat
                                                        : PipeWireControl::BytesFormat,
                      error);
}

void* PipeWireClient::addAudioPort(const QByteArray& name, QString* error) {
    return addAnyPort(name, false, AudioFormat, error);
}

// Adds a port to the running filter and returns the library's handle to it, or null with the error
// set. It returns only when the registry shows the port, so a link() right after it can find the
// port by name.
void* PipeWireClient::addAnyPort(const QByteArray& name, bool input, const char* format,
                                 QString* error) {
    if (unresponsive()) {
        *error = serverGone() ? QStringLiteral("PipeWire stopped")
                              : QStringLiteral("PipeWire does not answer");
        return nullptr;
    }
    pw_thread_loop_lock(m_loop);
    pw_properties* props =
        pw_properties_new(PW_KEY_FORMAT_DSP, format, PW_KEY_PORT_NAME, name.constData(), nullptr);
    // The library allocates the few bytes asked for here with the port, and their address is the
    // handle by which the port is later removed. It also takes over the properties, so they are
    // not freed here.
    void* port = pw_filter_add_port(m_filter, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                    PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(std::uint64_t), props,
                                    nullptr, 0);
    // Known once the registry has announced it: links are made between announced ports.
    const bool announced =
        port && roundtrip() && waitFor([&] { return ownPort(name).has_value(); });
    // A port that was made but not announced in time is withdrawn, so a null result leaves nothing
    // behind on the node.
    if (port && !announced) {
        pw_filter_remove_port(port);
        port = nullptr;
    }
    pw_thread_loop_unlock(m_loop);
    if (!port) {
        *error =
            serverGone() ? QStringLiteral("PipeWire stopped")
            : unresponsive()
                ? QStringLiteral("PipeWire does not answer")
                : QStringLiteral("PipeWire refused the port \"%1\"").arg(QString::fromUtf8(name));
    }
    return port;
}

// Links the two own ports to the first two inputs of the chosen sink and returns the keys of the
// links that were made, for unlink(). A link that fails is passed over, so there may be fewer keys
// than ports.
std::vector<int> PipeWireClient::linkToPlayback(const QByteArray& left, const QByteArray& right) {
    // The default sink as the session manager's metadata names it, else the first one announced.
    std::vector<GraphPort> playback;
    {
        std::lock_guard lock(m_graphMutex);
        std::optional<std::uint32_t> sink;
        // Starts at the largest value so that any sink comes before it: with sinks numbered 12 and
        // 7 and no match for the default name, the one numbered 7 is chosen.
        std::uint64_t first = ~std::uint64_t{0};
        for (const auto& [id, order] : m_sinks) {
            if (!m_defaultSink.isEmpty() && m_nodes.at(id) == m_defaultSink) {
                sink = id;
                break;
            }
            if (order < first) {
                first = order;
                sink = id;
            }
        }
        if (sink) {
            std::vector<std::pair<std::uint64_t, GraphPort>> ports;
            for (const auto& [id, port] : m_ports) {
                if (port.audio && port.node == *sink && !port.source) {
                    ports.push_back(
                        {port.order, GraphPort{id, port.node, port.portName, port.format}});
                }
            }
            // The channels are taken in the order their ports were announced, so the first is
            // given the left sound and the second the right.
            std::ranges::sort(ports, {}, &std::pair<std::uint64_t, GraphPort>::first);
            for (auto& [order, port] : ports) {
                playback.push_back(std::move(port));
            }
        }
    }
    std::vector<int> keys;
    if (playback.empty()) {
        return keys;  // nothing to play on: other programs may still link to the ports
    }
    const GraphPort& first = playback[0];
    // A sink with a single input gets both sides on that one port.
    const GraphPort& second = playback.size() > 1 ? playback[1] : playback[0];
    // Taken only after the graph mutex is released. The callbacks hold the loop lock when they
    // take the mutex, so locking in the opposite order here could leave both threads waiting for
    // each other.
    pw_thread_loop_lock(m_loop);
    for (const auto& [own, peer] : {std::pair{left, &first}, std::pair{right, &second}}) {
        QString error;
        if (const auto port = ownPort(own)) {
            if (const int key = linkPorts(*port, *peer, &error)) {
                keys.push_back(key);
            }
        }
    }
    pw_thread_loop_unlock(m_loop);
    return keys;
}

void PipeWireClient::removePort(void* port) {
    if (!port) {
        return;
    }
    pw_thread_loop_lock(m_loop);
    pw_filter_remove_port(port);
    pw_thread_loop_unlock(m_loop);
}

// Links one of the program's ports to a peer found by port(), and returns the link's key, or 0
// with the error set. The lookup is made under the loop lock, so no registry event comes between
// it and the request.
int PipeWireClient::link(const GraphPort& peer, const QByteArray& ownPortName, bool input,
                         QString* error) {
    pw_thread_loop_lock(m_loop);
    const std::optional<GraphPort> own = ownPort(ownPortName);
    int key = 0;
    if (!own || unresponsive()) {
        *error = serverGone() ? QStringLiteral("PipeWire stopped")
                              : QStringLiteral("PipeWire does not answer");
    } else {
        // Links run from source to sink: for an input of the program the peer is the source,
        // otherwise the program's own port is.
        key = input ? linkPorts(peer, *own, error) : linkPorts(*own, peer, error);
    }
    pw_thread_loop_unlock(m_loop);
    return key;
}

// Asks the server for a link and waits for its outcome. The caller must hold the loop lock, since
// waitFor() gives it up while it sleeps. Returns 0 on failure.
int PipeWireClient::linkPorts(const GraphPort& from, const GraphPort& to, QString* error) {
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", from.node);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", from.id);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", to.node);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", to.id);
    // The link goes with the program.
    pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
    auto link = std::make_unique<Link>();
    // Links and watches are numbered from the same counter, so a key is not shared between them.
    link->key = m_nextKey++;
    link->loop = m_loop;
    link->proxy = static_cast<pw_proxy*>(pw_core_create_object(
        m_core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    // Unlike the calls that make the filter and its ports, creating an object does not take over
    // the properties, so they are freed here, whether or not a proxy was made.
    pw_properties_free(props);
    if (!link->proxy) {
        *error = QStringLiteral("PipeWire could not link the ports");
        return 0;
    }
    // Static because the library keeps the pointer for as long as the listener exists; one table
    // serves every link.
    static const pw_link_events linkEvents = [] {
        pw_link_events events{};
        events.version = PW_VERSION_LINK_EVENTS;
        events.info = &PipeWireCallbacks::linkInfo;
        return events;
    }();
    static const pw_proxy_events proxyEvents = [] {
        pw_proxy_events events{};
        events.version = PW_VERSION_PROXY_EVENTS;
        events.error = &PipeWireCallbacks::linkError;
        return events;
    }();
    // Two listeners are needed: the link's own events tell its state, while a refusal by the
    // server comes as an error on the proxy.
    pw_proxy_add_object_listener(link->proxy, &link->linkListener, &linkEvents, link.get());
    pw_proxy_add_listener(link->proxy, &link->proxyListener, &proxyEvents, link.get());
    // Formats are agreed on as the link is made: one the ports cannot agree on fails here.
    Link* made = link.get();
    // The error state is a negative number, below the states of a link being made, so it has to be
    // tested apart from the comparison with paused, which also accepts active.
    waitFor([made] {
        return made->state == PW_LINK_STATE_ERROR || made->state >= PW_LINK_STATE_PAUSED;
    });
    // Only an error counts as failure. A link still being negotiated when the wait runs out is
    // kept and gets a key.
    if (made->state == PW_LINK_STATE_ERROR) {
        *error = QStringLiteral("PipeWire could not link \"%1\" to \"%2\": %3")
                     .arg(QString::fromUtf8(from.name), QString::fromUtf8(to.name), made->error);
        // Destroyed before the return frees the Link, as the proxy still refers to the hooks
        // inside it.
        pw_proxy_destroy(made->proxy);
        return 0;
    }
    const int key = made->key;
    m_links.push_back(std::move(link));
    return key;
}

void PipeWireClient::unlink(int key) {
    pw_thread_loop_lock(m_loop);
    // A key that is not in the list, such as the 0 of a failed link, removes nothing. The proxy is
    // destroyed first and the Link freed after it, both under the loop lock, so no callback can
    // reach a freed Link.
    m_links.remove_if([key](const std::unique_ptr<Link>& link) {
        if (link->key != key) {
            return false;
        }
        pw_proxy_destroy(link->proxy);
        return true;
    });
    pw_thread_loop_unlock(m_loop);
}

// The route is cleared first, so that quanta starting from now on do not see it, and only then is
// a running one waited for. The owner in keep holds what that quantum may still be using: it is
// let go on return, or kept if the quantum did not end in time. The other two detach methods work
// the same way.
void PipeWireClient::detachInput(std::shared_ptr<void> keep) {
    m_cycle.setInput(nullptr);
    keepIfReachable(waitForCycleEnd(), std::move(keep));
}

void PipeWireClient::detachOutput(std::shared_ptr<void> keep) {
    m_cycle.setOutput(nullptr);
    keepIfReachable(waitForCycleEnd(), std::move(keep));
}

void PipeWireClient::detachSynthesizer(std::shared_ptr<void> keep) {
    m_cycle.setSynthesizer(nullptr);
    keepIfReachable(waitForCycleEnd(), std::move(keep));
}

void PipeWireClient::keepIfReachable(bool ended, std::shared_ptr<void> keep) {
    if (!ended) {
        m_kept.push_back(std::move(keep));  // freed with the client, after its threads
    }
}

// The count is odd while a quantum runs and even between two. Read as 7, the route may be in use,
// and any other value, 8 or already 9, shows that this quantum ended. Returns false if it is still
// running at the deadline.
bool PipeWireClient::waitForCycleEnd() const {
    const std::uint64_t cycles = m_cycle.cycleCount();
    if (cycles % 2 == 0) {
        return true;  // no quantum runs: the next one sees the route gone
    }
    const auto deadline = std::chrono::steady_clock::now() + CycleWait;
    while (m_cycle.cycleCount() == cycles && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return m_cycle.cycleCount() != cycles;
}

// Waits until the process callback has emptied the route's queue, so that the last messages are
// not cut off when the port goes. It gives up at the deadline or when the server does not respond,
// and the caller is not told which it was.
void PipeWireClient::waitUntilSent(PipeWireOutputRoute* route) const {
    route->closing.store(true, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + CycleWait;
    while (!unresponsive() && std::chrono::steady_clock::now() < deadline) {
        const std::uint64_t cycles = m_cycle.cycleCount();
        // An empty queue alone is not enough, since a running quantum may have taken the messages
        // and not yet passed them on. The count is read on both sides of the test: 12 and again 12
        // means that no quantum ran meanwhile, while 13 means that one has started and the test is
        // repeated.
        if (cycles % 2 == 0 && route->sends.ring->empty() && m_cycle.cycleCount() == cycles) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Callable from the loop's thread. Before the first watch there is no waker and nothing to tell,
// so it does nothing.
void PipeWireClient::wake() noexcept {
    if (ThreadWaker* waker = m_wakerReady.load(std::memory_order_acquire)) {
        waker->wake();
    }
}

// Calls report once when the named port goes, or when the server stops or stalls; an empty name
// watches the server alone. The report may come before the key is returned, if the loss is already
// known. The waker is made with the first watch.
int PipeWireClient::watch(const QByteArray& peerPort, Report report) {
    if (!m_waker) {
        m_waker = std::make_unique<ThreadWaker>();
        QObject::connect(m_waker.get(), &ThreadWaker::woken, [this] { checkWatches(); });
        // Published only once the signal is connected, so that a wake from the loop's thread finds
        // someone to receive it. The release pairs with the acquire in wake().
        m_wakerReady.store(m_waker.get(), std::memory_order_release);
    }
    checkWatches();  // what went before is no news to this watch
    const int key = m_nextKey++;
    std::uint32_t portId = NoId;
    std::uint32_t nodeId = NoId;
    if (!peerPort.isEmpty()) {
        // The caller gives no direction, so both are searched. If neither has the name, the ids
        // stay NoId, and the check below reports the port as gone.
        for (const bool source : {true, false}) {
            if (const auto found = port(peerPort, source)) {
                portId = found->id;
                nodeId = found->node;
            }
        }
    }
    m_watches.push_back({key, peerPort, portId, nodeId, std::move(report)});
    checkWatches();  // a port that went between listing and now is found at once
    return key;
}

void PipeWireClient::unwatch(int key) {
    m_watches.remove_if([key](const Watch& watch) { return watch.key == key; });
}

// Compares each watch with the graph and reports those that lost their port or server. What is
// needed from the graph is copied under the mutex and the reports are made after it is released,
// so a report may itself call methods that lock it.
void PipeWireClient::checkWatches() {
    std::vector<std::uint32_t> departed;
    std::map<std::uint32_t, bool> present;
    {
        std::lock_guard lock(m_graphMutex);
        // Takes the list of departed ids and leaves it empty, so each departure is looked at in
        // one pass, against the watches that exist then.
        std::swap(departed, m_departed);
        for (const Watch& watch : m_watches) {
            present[watch.portId] = m_ports.contains(watch.portId);
        }
    }
    const auto went = [&](const Watch& watch) {
        if (watch.peerPort.isEmpty()) {
            return false;
        }
        // Gone means never found, no longer in the port table, or named among the departed, either
        // the port itself or the node that held it.
        return watch.portId == NoId || !present[watch.portId] ||
               std::ranges::find(departed, watch.portId) != departed.end() ||
               std::ranges::find(departed, watch.nodeId) != departed.end();
    };
    // A report may open a message box whose event loop gets here again: each is made once.
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
        if (it->reported) {
            continue;
        }
        QString reason;
        // The server's state comes before the port's, because when the server is lost its ports
        // are too, and the reason should name the cause.
        if (serverGone()) {
            reason = QStringLiteral("PipeWire stopped");
        } else if (m_stalled.load(std::memory_order_acquire)) {
            reason = QStringLiteral("PipeWire does not answer");
        } else if (went(*it)) {
            reason = QStringLiteral(
                "its PipeWire port is gone (the program that had it quit or closed it)");
        } else {
            continue;
        }
        it->reported = true;
        const Report report = it->report;
        report(reason);
    }
}
