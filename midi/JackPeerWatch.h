#pragma once

#include <jack/types.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

/// Watches a port of another JACK client from a small client of our own, and reports once when
/// that port goes away (its program quit) or the JACK server stops: RtMidi tells of neither.
/// JACK's callbacks only wake the watching thread; the report is made on that thread.
class JackPeerWatch {
public:
    using Report = std::function<void(const QString& reason)>;

    /// Starts watching peerPort (a full JACK port name). Returns nullptr when no JACK client
    /// can be opened. report is called at most once, on the watch's own thread.
    static std::unique_ptr<JackPeerWatch> start(const QString& clientName, const QString& peerPort,
                                                Report report);
    ~JackPeerWatch();

    JackPeerWatch(const JackPeerWatch&) = delete;
    JackPeerWatch& operator=(const JackPeerWatch&) = delete;

    /// Why the peer is gone; empty while it is there. Any thread.
    QString failure() const;

private:
    JackPeerWatch(jack_client_t* client, QString peerPort, Report report);
    void run();
    void wake();
    static void serverStopped(jack_status_t code, const char* reason, void* self);
    static void portRegistered(jack_port_id_t port, int registered, void* self);
    static void clientRegistered(const char* name, int registered, void* self);

    jack_client_t* m_client;
    const QString m_peerPort;
    const QByteArray m_peerPortBytes;
    const Report m_report;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_check = false;
    bool m_quit = false;
    QString m_failure;
    std::atomic<bool> m_serverGone{false};
    std::thread m_thread;
};
