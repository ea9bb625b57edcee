#pragma once

#include "PipeWireCycle.h"
#include "PipeWireRoutes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct pw_context;
struct pw_core;
struct pw_filter;
struct pw_proxy;
struct pw_registry;
struct pw_thread_loop;
class ThreadWaker;

/// One connection to PipeWire and the program's one node on it, a filter whose ports are the
/// MIDI ports the program opens. Shared by the backend and the connections opened on it, so that
/// it outlives all of them.
///
/// PipeWire's own thread (a thread loop) runs the registry and the core's events; the filter's
/// process callback is its PipeWireCycle, in PipeWire's real-time thread. The window thread asks
/// with the loop locked and waits for an answer at most RequestBound. The registry's notices only
/// note what went and wake the window thread, which makes the reports.
class PipeWireClient {
public:
    using Report = std::function<void(const QString& reason)>;

    /// A MIDI port of the graph, as the registry announced it.
    struct GraphPort {
        std::uint32_t id = 0;
        std::uint32_t node = 0;
        QByteArray name;    ///< "node:port", as PipeWire's tools name it
        QByteArray format;  ///< its format.dsp
    };

    /// nullptr, quietly, without a running server (or one that does not answer in time).
    static std::shared_ptr<PipeWireClient> open(const QString& nodeName);
    ~PipeWireClient();
    PipeWireClient(const PipeWireClient&) = delete;
    PipeWireClient& operator=(const PipeWireClient&) = delete;

    /// This copy's node name: "Velmoro", or "Velmoro (2)"... when another copy has it.
    QString nodeName() const { return QString::fromUtf8(m_nodeName); }

    /// The server stopped, or did not answer a request in time: nothing more is asked of it.
    bool unresponsive() const;
    bool serverGone() const { return m_serverGone.load(std::memory_order_acquire); }
    /// Whether the running library speaks UMP (PipeWire 1.4 and later).
    bool speaksUmp() const { return m_speaksUmp; }
    /// The format for a port of ours linked to peer (nullptr: a virtual port anyone links to):
    /// the peer's own where the library speaks it, else what the library prefers.
    PipeWireMidiFormat formatFor(const GraphPort* peer) const;

    /// Full names of the graph's MIDI ports that send (sources) or receive, ours left out, in
    /// the order the registry announced them.
    QList<QByteArray> ports(bool sources) const;
    /// The ALSA sequencer's ports ("Client:Port") that PipeWire's bridge of the sequencer shows
    /// in the graph.
    QList<QByteArray> bridgedAlsaPorts() const;
    /// The port of that full name and direction, as the graph has it now.
    std::optional<GraphPort> port(const QByteArray& name, bool source) const;

    /// Adds a MIDI port of that name to the node; returns its filter port, or nullptr with
    /// *error set.
    void* addPort(const QByteArray& name, bool input, PipeWireMidiFormat format, QString* error);
    void removePort(void* port);
    /// Adds an audio output port of that name (the synthesizer's); nullptr with *error set.
    void* addAudioPort(const QByteArray& name, QString* error);
    /// Links our audio ports of these names to the default sink's first two playback ports (one
    /// takes both where it has one); nothing when there is no sink. Returns the links' keys.
    std::vector<int> linkToPlayback(const QByteArray& left, const QByteArray& right);
    /// Links the peer's port to our port of that name (or ours to the peer's); returns a key for
    /// unlink(), or 0 with *error set.
    int link(const GraphPort& peer, const QByteArray& ownPort, bool input, QString* error);
    void unlink(int key);

    /// Whether an input (output) route is attached: the node has one of each.
    bool hasInput() const { return m_cycle.hasInput(); }
    bool hasOutput() const { return m_cycle.hasOutput(); }
    /// Routes take effect from the next quantum; detaching returns once no quantum uses them,
    /// or, when a quantum does not end within a bound, keeps what keep holds (the route, and
    /// what it reaches) for as long as the client lives, since that quantum may still reach it.
    void attachInput(PipeWireInputRoute* route) { m_cycle.setInput(route); }
    void detachInput(std::shared_ptr<void> keep);
    void attachOutput(PipeWireOutputRoute* route) { m_cycle.setOutput(route); }
    void detachOutput(std::shared_ptr<void> keep);
    bool hasSynthesizer() const { return m_cycle.hasSynthesizer(); }
    void attachSynthesizer(PipeWireSynthRoute* route) { m_cycle.setSynthesizer(route); }
    void detachSynthesizer(std::shared_ptr<void> keep);
    /// As an output closes: waits, within a bound, until the quanta have sent what its ring
    /// holds (the releases of its held notes still go out).
    void waitUntilSent(PipeWireOutputRoute* route) const;

    /// Calls report once, on the window thread, when peerPort goes or the server stops. peerPort
    /// empty: the server only. Returns a key for unwatch().
    int watch(const QByteArray& peerPort, Report report);
    void unwatch(int key);

private:
    struct Watch {
        int key;
        QByteArray peerPort;
        std::uint32_t portId;
        std::uint32_t nodeId;
        Report report;
        bool reported = false;
    };
    struct Link;
    struct Listeners;

    explicit PipeWireClient(const QString& nodeName);
    bool connect();
    /// With the loop locked: waits until the server has handled everything asked before, within
    /// the bound; false when it did not answer (it is then taken as stalled) or is gone.
    bool roundtrip();
    /// With the loop locked: waits until done() holds, within the bound.
    bool waitFor(const std::function<bool()>& done);
    std::optional<GraphPort> ownPort(const QByteArray& portName) const;
    /// With the loop locked: links our port of that name to the peer's, by their ids.
    int linkPorts(const GraphPort& from, const GraphPort& to, QString* error);
    void* addAnyPort(const QByteArray& name, bool input, const char* format, QString* error);
    void checkWatches();   // window thread
    void wake() noexcept;  // any thread
    /// Whether the quantum that runs now, if any, has ended within the bound.
    bool waitForCycleEnd() const;
    void keepIfReachable(bool ended, std::shared_ptr<void> keep);

    // PipeWire's callbacks, on its thread.
    friend struct PipeWireCallbacks;

    const QByteArray m_baseName;  // what every copy of the program is named after
    QByteArray m_nodeName;        // this copy's: the first of the copies' names no node has
    bool m_speaksUmp = false;
    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_registry* m_registry = nullptr;
    pw_filter* m_filter = nullptr;
    std::unique_ptr<Listeners> m_listeners;
    PipeWireCycle m_cycle;
    std::atomic<bool> m_serverGone{false};
    std::atomic<bool> m_stalled{false};
    std::atomic<std::uint32_t> m_nodeId{0xFFFFFFFF};
    int m_doneSeq = -1;  // the loop's, read with it locked

    // The registry's view, written on PipeWire's thread, read on the window thread.
    mutable std::mutex m_graphMutex;
    std::map<std::uint32_t, QByteArray> m_nodes;     // node id: node.name
    std::map<std::uint32_t, std::uint64_t> m_sinks;  // audio sinks' node ids: their order
    QByteArray m_defaultSink;        // the node.name the session manager's metadata says
    pw_proxy* m_metadata = nullptr;  // the loop's
    struct AnnouncedPort {
        std::uint32_t node;
        QByteArray portName;
        bool source;
        QByteArray format;
        std::uint64_t order;
        QByteArray bridgedAlsaPort;  // the sequencer's port the bridge shows, if it is one
        bool audio = false;          // an audio port (ours, or a sink's playback port)
    };
    std::map<std::uint32_t, AnnouncedPort> m_ports;
    std::uint64_t m_announced = 0;
    std::vector<std::uint32_t> m_departed;  // ids of nodes and ports removed since the last look

    // Made with the first watch, on the window thread that watches.
    std::unique_ptr<ThreadWaker> m_waker;
    std::atomic<ThreadWaker*> m_wakerReady{nullptr};

    // The window thread's own.
    std::list<Watch> m_watches;
    std::list<std::unique_ptr<Link>> m_links;
    std::vector<std::shared_ptr<void>> m_kept;  // what a quantum that did not end may reach
    int m_nextKey = 1;
};
