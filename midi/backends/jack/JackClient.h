#pragma once

#include "JackCycle.h"
#include "JackRoutes.h"
#include "JackWatches.h"

#include <jack/jack.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

class BoundedRequests;

/// One JACK client and everything that runs in its callbacks. Shared by the backend and the
/// connections opened on it, so that it outlives all of them.
///
/// The window thread makes the requests, each with a bound (BoundedRequests); the process
/// callback is its JackCycle; the server's notifications only note what went and wake the window
/// thread, which makes the reports.
class JackClient {
public:
    using Report = JackWatches::Report;

    /// nullptr without a server; *stalledOpen is set when the server did not answer in time,
    /// and then holds the request, which goes on alone.
    static std::shared_ptr<JackClient> open(const QString& name,
                                            std::unique_ptr<BoundedRequests>* stalledOpen);
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    QString name() const { return QString::fromUtf8(jack_get_client_name(m_handle)); }
    /// Whether libjack is PipeWire's: its server is then PipeWire's graph.
    static bool libraryIsPipeWire();
    /// The server, as the words about its cycles name it.
    static QString serverName();
    bool serverGone() const { return m_serverGone.load(std::memory_order_acquire); }
    /// The server stopped, or did not answer a request in time: nothing more is asked of it.
    bool unresponsive() const;
    /// Whether the request the server did not answer in time has ended since.
    bool stallEnded() const;
    /// Full names of the MIDI ports that send (sources) or receive, ours among them, as the
    /// server's bytes.
    QList<QByteArray> ports(bool sources) const;
    /// The ALSA sequencer's ports ("client:port") that PipeWire's bridge shows on this server,
    /// as the port aliases name them; empty on a server without that bridge.
    QList<QByteArray> bridgedAlsaPorts() const;

    jack_port_t* registerPort(const QByteArray& shortName, bool input, QString* error);
    jack_port_t* registerAudioOutput(const QString& shortName, QString* error);
    /// Connects a pair of our audio outputs to the first two playback ports of the system. False,
    /// with *error set, when there are some and JACK did not connect them; true without any.
    bool connectToPlayback(jack_port_t* left, jack_port_t* right, QString* error);
    void unregisterPort(jack_port_t* port);
    /// Keeps, by the port's name, the links other programs made to one of our ports (every one
    /// but except, the device's own), for restoreLinks() to make again when a port of that name
    /// is registered later: a patchbay's links outlive a change of device.
    void rememberLinks(jack_port_t* port, const QByteArray& except);
    /// Makes again the links kept for the port's name that can still be made (the other end
    /// is there and not linked yet).
    void restoreLinks(jack_port_t* port, bool input);
    /// made: set when the connection is new (not there already).
    bool connect(const QByteArray& from, const QByteArray& to, QString* error,
                 bool* made = nullptr);
    /// The input's connection from its device (made: just now), kept to be made anew once it
    /// no longer closes a loop through us.
    void setInputWire(const QByteArray& from, const QByteArray& to, bool made);
    /// Makes the input's connection anew when it was made while it closed a loop through us
    /// and closes none now. The server decides once, when a connection is made, whether it
    /// closes a loop, and then delays it by a cycle for good: an input connected while the
    /// output still went to the same program (the setup dialog reopens the input first) stays
    /// a cycle late after the output has moved on, unless made again. Made anew, it takes
    /// nothing for a moment, so a wire that is not late is left alone.
    void renewInputWire();

    /// What a closing connection leaves that a cycle may still reach: its ports, to be
    /// unregistered, and release, which lets go of its route, ring and engine (it holds them).
    struct Leftovers {
        std::vector<jack_port_t*> ports;
        std::function<void()> release;
    };

    /// Whether an input (output) route is attached: the client has one of each. A kept port's
    /// is none.
    bool hasInput() const { return m_cycle.hasInput() && !m_kept[1].port; }
    bool hasOutput() const { return m_cycle.hasOutput(); }

    /// Keeps one of our ports registered once its connection has closed, linked as it is (to
    /// the device, peer, and by other programs), until a port of that direction opens next: a
    /// port opened again at once under the same name never leaves the graph, and keeps every
    /// link. Counts what arrives at a kept input. Takes the route's leftovers in place of
    /// detaching it: a kept input's route takes the place of the input's at once.
    void keepPort(jack_port_t* port, bool input, QByteArray peer, Leftovers leftovers);
    /// The port kept for that direction if it has that short name, with *peer the device it was
    /// linked to; else nullptr, and a kept port of another name is unregistered (its links
    /// remembered).
    jack_port_t* takeKeptPort(const QByteArray& shortName, bool input, QByteArray* peer);
    /// What arrived at the kept input since it was kept; called once the input's own route has
    /// taken its place, it waits (within a bound) for a cycle that may still count.
    std::uint64_t takeArrivedWhileKept();
    bool disconnect(const QByteArray& from, const QByteArray& to);
    /// Routes take effect from the next cycle. Detaching hands over what the route leaves,
    /// which is let go of only once no cycle can reach it (retire()).
    void attachInput(JackInputRoute* route) { m_cycle.setInput(route); }
    void detachInput(Leftovers leftovers);
    void attachOutput(JackOutputRoute* route) {
        m_cycle.setOutput(route);
        if (m_kept[0].port == nullptr) {
            m_cycle.setIdleOutput(nullptr);  // a kept port taken back is the route's again
        }
    }
    void detachOutput(Leftovers leftovers);
    /// As an output closes: waits, within a bound, until the cycles have sent what its ring
    /// holds (the messages sent just before, the releases of its held notes, still go out) and
    /// a cycle has cleared its buffer after them, so that the server passes none of them on
    /// again while the port is being unregistered. Thru goes the window's way meanwhile.
    void waitUntilSent(JackOutputRoute* route) const;
    bool hasSynthesizer() const { return m_cycle.hasSynthesizer(); }
    void attachSynthesizer(JackSynthRoute* route) { m_cycle.setSynthesizer(route); }
    void detachSynthesizer(Leftovers leftovers);

    /// Calls report once, on the window thread, when peerPort goes or the server stops.
    /// peerPort empty: the server only. Returns a key for unwatch().
    int watch(const QByteArray& peerPort, Report report) {
        return m_watches.watch(peerPort, std::move(report));
    }
    void unwatch(int key) { m_watches.unwatch(key); }

private:
    /// Leftovers of a route detached when the cycle count stood at cycleCount.
    struct Retired {
        std::uint64_t cycleCount;
        Leftovers leftovers;
    };
    JackClient(jack_client_t* handle, std::unique_ptr<BoundedRequests> requests);
    /// Sets the callbacks and activates the client; false when the server refused or stalled.
    bool activate();
    /// Runs a request that waits for the server, with the bound; false when it did not end in
    /// time (or the server stopped or stalled before), and then the open ports are told.
    bool request(std::function<void()> request);
    /// The deleter: closes the client; one whose server stalled is left as it is, since its
    /// callbacks may still run should the server go on.
    static void release(JackClient* client);
    static void serverStopped(jack_status_t, const char*, void* self);
    static void portRegistered(jack_port_id_t, int registered, void* self);
    static void clientRegistered(const char* name, int registered, void* self);
    static void portConnected(jack_port_id_t, jack_port_id_t, int connected, void* self);
    /// Whether links lead, client by client, from the client named from to the one named to
    /// (or they are the one client), in the graph the client holds: the server's own test for
    /// a connection to to's port from from's that closes a loop.
    bool linksLead(const QByteArray& from, const QByteArray& to) const;
    /// Why every watch reports now; empty while the server runs and answers.
    QString trouble() const;
    /// Keeps leftovers until no cycle can reach them, then lets go of them (letGoOfRetired).
    void retire(Leftovers leftovers);
    /// Unregisters the ports and releases what no cycle can reach any more.
    void letGoOfRetired();
    /// Whether every cycle that was running when the cycle count stood at cycleCount is over.
    bool cyclesPassed(std::uint64_t cycleCount) const;
    /// Waits a little (within CycleWait, never for a stalled server) until they are.
    void waitForCyclesToPass(std::uint64_t cycleCount) const;

    jack_client_t* const m_handle;
    const std::unique_ptr<BoundedRequests> m_requests;
    JackCycle m_cycle;
    std::atomic<bool> m_serverGone{false};
    JackWatches m_watches;

    // The window thread's own.
    std::vector<Retired> m_retired;
    struct InputWire {
        QByteArray from;
        QByteArray to;
        bool lateByALoop = false;  // made while it closed a loop through us
    };
    InputWire m_inputWire;
    // Other programs' links to our ports that went, by our port's short name.
    QHash<QByteArray, QList<QByteArray>> m_keptLinks;

    // Counts what a kept input receives: it goes nowhere, and is said once the input is back.
    struct KeptInputSink : MidiInputSink {
        std::atomic<std::uint64_t> arrived{0};
        std::uint64_t received(std::span<const std::uint8_t>) noexcept override {
            arrived.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        void lost(std::uint64_t count) noexcept override {
            arrived.fetch_add(count, std::memory_order_relaxed);
        }
        void failed(const QString&) noexcept override {}
    };
    struct Kept {
        jack_port_t* port = nullptr;
        QByteArray peer;
    };
    std::array<Kept, 2> m_kept{};  // [0] output, [1] input
    KeptInputSink m_keptSink;
    JackInputRoute m_keptRoute;
    void letGoKept(bool input);
};
