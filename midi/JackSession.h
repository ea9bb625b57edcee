#pragma once

#include <jack/types.h>

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

/// One JACK client of our own, without ports, that a backend keeps for the whole run: it tells
/// that a server runs, lists the MIDI ports, and watches the ports of open devices, so that a
/// peer quitting or the server stopping is reported once (RtMidi tells of neither). JACK's
/// callbacks only wake the session's thread, which makes the reports.
class JackSession : public std::enable_shared_from_this<JackSession> {
public:
    using Report = std::function<void(const QString& reason)>;

    /// A watch stays in force while this handle lives; after its destruction no report comes.
    class Watch {
    public:
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        /// Why the watched port is gone; empty while it is there. Any thread.
        QString failure() const;
        /// Whether the server of the watched port has stopped: its clients must then be left
        /// unclosed, as libjack crashes closing them once another client failed to open.
        bool serverStopped() const { return m_session->serverStopped(); }

    private:
        friend class JackSession;
        struct Entry {
            QByteArray peerPort;  // empty: only the server is watched
            Report report;
            QString failure;
        };
        Watch(std::shared_ptr<JackSession> session, std::list<Entry>::iterator entry)
            : m_session(std::move(session)), m_entry(entry) {}
        std::shared_ptr<JackSession> m_session;
        std::list<Entry>::iterator m_entry;
    };

    /// Opens the session's client without starting a server; nullptr, quietly, when none runs.
    static std::shared_ptr<JackSession> open(const QString& clientName);
    ~JackSession();
    JackSession(const JackSession&) = delete;
    JackSession& operator=(const JackSession&) = delete;

    /// Whether the server this session talks to has stopped.
    bool serverStopped() const;
    /// Full names of the MIDI ports that send (sources) or that receive.
    QStringList midiPorts(bool sources) const;
    /// Watches peerPort (a full JACK port name; empty to watch only the server). report is
    /// called at most once, on the session's thread.
    std::unique_ptr<Watch> watch(const QString& peerPort, Report report);

private:
    explicit JackSession(jack_client_t* client);
    void run();
    void wake();
    static void serverShutdown(jack_status_t code, const char* reason, void* self);
    static void portRegistered(jack_port_id_t port, int registered, void* self);
    static void clientRegistered(const char* name, int registered, void* self);

    jack_client_t* m_client;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::list<Watch::Entry> m_watches;
    bool m_check = false;
    bool m_quit = false;
    bool m_serverStopped = false;
    std::thread m_thread;
};
