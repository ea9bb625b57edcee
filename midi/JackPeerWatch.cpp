/*
 * Runs one thread that sleeps until a JACK callback wakes it or the poll interval ends, then looks
 * up the peer's port by name. The callbacks decide nothing themselves; they set a flag under the
 * mutex and notify. The first failure found is stored, reported and ends the thread.
 */
#include "JackPeerWatch.h"

#include <jack/jack.h>

#include <chrono>

namespace {
// A change JACK did not call back about (or a callback that came before the graph changed) is
// still found by this look at the graph.
constexpr auto PollInterval = std::chrono::milliseconds(250);
}  // namespace

std::unique_ptr<JackPeerWatch> JackPeerWatch::start(const QString& clientName,
                                                    const QString& peerPort, Report report) {
    jack_status_t status{};
    const QByteArray name = (clientName + QStringLiteral("-watch")).toUtf8();
    jack_client_t* client = jack_client_open(name.constData(), JackNoStartServer, &status);
    if (!client) {
        return nullptr;
    }
    // Owned from here on, so a failed activation below also closes the client through the
    // destructor.
    std::unique_ptr<JackPeerWatch> watch(new JackPeerWatch(client, peerPort, std::move(report)));
    jack_on_info_shutdown(client, &JackPeerWatch::serverStopped, watch.get());
    jack_set_port_registration_callback(client, &JackPeerWatch::portRegistered, watch.get());
    jack_set_client_registration_callback(client, &JackPeerWatch::clientRegistered, watch.get());
    if (jack_activate(client) != 0) {
        return nullptr;  // the destructor closes the client
    }
    // Started last, so the thread never runs on a client that failed to activate.
    watch->m_thread = std::thread([w = watch.get()] { w->run(); });
    return watch;
}

JackPeerWatch::JackPeerWatch(jack_client_t* client, QString peerPort, Report report)
    : m_client(client),
      m_peerPort(std::move(peerPort)),
      m_peerPortBytes(m_peerPort.toUtf8()),
      m_report(std::move(report)) {}

JackPeerWatch::~JackPeerWatch() {
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Closed only after the join, because run() uses the client until it returns.
    jack_client_close(m_client);
}

QString JackPeerWatch::failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void JackPeerWatch::wake() {
    {
        std::lock_guard lock(m_mutex);
        m_check = true;
    }
    m_wake.notify_all();
}

void JackPeerWatch::serverStopped(jack_status_t, const char*, void* self) {
    auto* watch = static_cast<JackPeerWatch*>(self);
    // Stored before the wake, so the pass it triggers already sees the server as gone.
    watch->m_serverGone.store(true);
    watch->wake();
}

void JackPeerWatch::portRegistered(jack_port_id_t, int registered, void* self) {
    // Only a removal can take the peer away, so new ports wake nobody.
    if (!registered) {
        static_cast<JackPeerWatch*>(self)->wake();
    }
}

void JackPeerWatch::clientRegistered(const char*, int registered, void* self) {
    if (!registered) {
        static_cast<JackPeerWatch*>(self)->wake();
    }
}

void JackPeerWatch::run() {
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        // The result is ignored on purpose: a timeout also goes on to look at the graph.
        m_wake.wait_for(lock, PollInterval, [this] { return m_quit || m_check; });
        if (m_quit) {
            return;
        }
        // Cleared before the lock is released, so a wake that comes during the lookup sets it
        // again and causes another pass.
        m_check = false;
        lock.unlock();
        QString reason;
        // Tested first, so no port is looked up once the server is known to have stopped.
        if (m_serverGone.load()) {
            reason = QStringLiteral("the JACK server stopped");
        } else if (!jack_port_by_name(m_client, m_peerPortBytes.constData())) {
            reason = QStringLiteral(
                "its JACK port is gone (the program that had it quit or "
                "closed it)");
        }
        lock.lock();
        if (!reason.isEmpty()) {
            // Stored before the report and reported without the lock, so the callback can call
            // failure() and get the reason without a deadlock. It must not destroy the watch,
            // whose destructor would join the very thread it runs on.
            m_failure = reason;
            lock.unlock();
            m_report(reason);
            return;  // once is enough; the port is not coming back on its own
        }
    }
}
