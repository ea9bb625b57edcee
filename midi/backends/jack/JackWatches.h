#pragma once

#include <jack/jack.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class ThreadWaker;

/// The watches of one JACK client on the ports its connections are wired to. The server's
/// notifications only note here what went and wake the window thread, which matches that
/// against the watched ports and makes the reports: a lookup by name alone can still find a
/// port that jackd is removing.
class JackWatches {
public:
    using Report = std::function<void(const QString& reason)>;
    /// Why every watch reports now (the server stopped or does not answer); empty while it runs.
    using ServerTrouble = std::function<QString()>;

    JackWatches(jack_client_t* handle, ServerTrouble trouble);
    ~JackWatches();
    JackWatches(const JackWatches&) = delete;
    JackWatches& operator=(const JackWatches&) = delete;

    /// Window thread: calls report once when peerPort goes or the server is in trouble.
    /// peerPort empty: the server only. Returns a key for unwatch().
    int watch(const QByteArray& peerPort, Report report);
    void unwatch(int key);

    // Any thread (the server's notification thread): what went, kept as told.
    void portGone(jack_port_t* port, const char* name);
    void clientGone(const char* name);
    /// Has the window thread look at the watches again. Real-time safe.
    void wake() noexcept;

private:
    struct Watch {
        int key;
        QByteArray peerPort;
        jack_port_t* port;      // the peer's port as it was when the watch began
        QByteArray peerClient;  // the client that has it
        Report report;
        bool reported = false;
    };
    /// What the server said went, since the window thread last looked.
    struct Departures {
        std::vector<jack_port_t*> ports;
        QList<QByteArray> portNames;
        QList<QByteArray> clients;
    };

    void check();  // window thread

    jack_client_t* const m_handle;
    const ServerTrouble m_trouble;
    // Made with the first watch, on the window thread that watches (the client may be opened on
    // another); the notifications wake it only once it is there. Before, there is nothing to
    // wake for: each watch looks at the ports when it is made.
    std::unique_ptr<ThreadWaker> m_waker;
    std::atomic<ThreadWaker*> m_wakerReady{nullptr};

    // The notification thread's, for the window thread.
    std::mutex m_departuresMutex;
    Departures m_departures;

    // The window thread's own.
    std::list<Watch> m_watches;
    int m_nextKey = 1;
};
