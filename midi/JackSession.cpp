#include "JackSession.h"

#include <jack/jack.h>

#include <chrono>

namespace {
// A change JACK did not call back about (or a callback that came before the graph changed) is
// still found by this look at the graph.
constexpr auto PollInterval = std::chrono::milliseconds(250);

void silence(const char*) {}
}  // namespace

std::shared_ptr<JackSession> JackSession::open(const QString& clientName) {
    // libjack prints every failure to connect; a missing server is no news to the user.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        jack_set_error_function(silence);
        jack_set_info_function(silence);
    });
    jack_status_t status{};
    const QByteArray name = (clientName + QStringLiteral("-watch")).toUtf8();
    jack_client_t* client = jack_client_open(name.constData(), JackNoStartServer, &status);
    if (!client) {
        return nullptr;
    }
    std::shared_ptr<JackSession> session(new JackSession(client));
    jack_on_info_shutdown(client, &JackSession::serverShutdown, session.get());
    jack_set_port_registration_callback(client, &JackSession::portRegistered, session.get());
    jack_set_client_registration_callback(client, &JackSession::clientRegistered, session.get());
    if (jack_activate(client) != 0) {
        return nullptr;  // the destructor closes the client
    }
    session->m_thread = std::thread([s = session.get()] { s->run(); });
    return session;
}

JackSession::JackSession(jack_client_t* client) : m_client(client) {}

JackSession::~JackSession() {
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (!serverStopped()) {
        jack_client_close(m_client);
    }
    // A client of a stopped server is left as it is: closing it can crash inside libjack.
}

bool JackSession::serverStopped() const {
    std::lock_guard lock(m_mutex);
    return m_serverStopped;
}

QStringList JackSession::midiPorts(bool sources) const {
    QStringList names;
    if (serverStopped()) {
        return names;
    }
    const char** ports = jack_get_ports(m_client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        sources ? JackPortIsOutput : JackPortIsInput);
    if (!ports) {
        return names;
    }
    for (const char** port = ports; *port; ++port) {
        names << QString::fromUtf8(*port);
    }
    jack_free(ports);
    return names;
}

std::unique_ptr<JackSession::Watch> JackSession::watch(const QString& peerPort, Report report) {
    std::list<Watch::Entry>::iterator entry;
    {
        std::lock_guard lock(m_mutex);
        entry = m_watches.insert(m_watches.end(), {peerPort.toUtf8(), std::move(report), {}});
        m_check = true;  // a port that went between opening and now is found at once
    }
    m_wake.notify_all();
    return std::unique_ptr<Watch>(new Watch(shared_from_this(), entry));
}

JackSession::Watch::~Watch() {
    // Reports are made under the session's lock, so none is running once this returns.
    std::lock_guard lock(m_session->m_mutex);
    m_session->m_watches.erase(m_entry);
}

QString JackSession::Watch::failure() const {
    std::lock_guard lock(m_session->m_mutex);
    return m_entry->failure;
}

void JackSession::wake() {
    {
        std::lock_guard lock(m_mutex);
        m_check = true;
    }
    m_wake.notify_all();
}

void JackSession::serverShutdown(jack_status_t, const char*, void* self) {
    auto* session = static_cast<JackSession*>(self);
    {
        std::lock_guard lock(session->m_mutex);
        session->m_serverStopped = true;
        session->m_check = true;
    }
    session->m_wake.notify_all();
}

void JackSession::portRegistered(jack_port_id_t, int registered, void* self) {
    if (!registered) {
        static_cast<JackSession*>(self)->wake();
    }
}

void JackSession::clientRegistered(const char*, int registered, void* self) {
    if (!registered) {
        static_cast<JackSession*>(self)->wake();
    }
}

void JackSession::run() {
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        m_wake.wait_for(lock, PollInterval, [this] { return m_quit || m_check; });
        if (m_quit) {
            return;
        }
        m_check = false;
        for (Watch::Entry& entry : m_watches) {
            if (!entry.failure.isEmpty()) {
                continue;  // reported once; the port is not coming back on its own
            }
            if (m_serverStopped) {
                entry.failure = QStringLiteral("the JACK server stopped");
            } else if (!entry.peerPort.isEmpty() &&
                       !jack_port_by_name(m_client, entry.peerPort.constData())) {
                entry.failure = QStringLiteral(
                    "its JACK port is gone (the program that had it quit or closed it)");
            } else {
                continue;
            }
            entry.report(entry.failure);
        }
    }
}
