/*
 * Turns the server's notices of ports and clients that went into one report for each watch
 * concerned. A notice is stored under the mutex and the waker woken; check() then takes the whole
 * batch on the window thread and compares it with the watches. Trouble with the server concerns
 * every watch, also one without a port.
 */
#include "JackWatches.h"

#include "concurrency/ThreadWaker.h"

#include <QObject>

#include <algorithm>
#include <utility>

JackWatches::JackWatches(jack_client_t* handle, ServerTrouble trouble)
    : m_handle(handle), m_trouble(std::move(trouble)) {}

JackWatches::~JackWatches() = default;

void JackWatches::wake() noexcept {
    // Null until the first watch; the acquire pairs with the release in watch(), so a waker seen
    // here is already connected.
    if (ThreadWaker* waker = m_wakerReady.load(std::memory_order_acquire)) {
        waker->wake();
    }
}

void JackWatches::portGone(jack_port_t* port, const char* name) {
    {
        std::lock_guard lock(m_departuresMutex);
        m_departures.ports.push_back(port);
        if (name) {
            m_departures.portNames.append(QByteArray(name));
        }
    }
    wake();
}

void JackWatches::clientGone(const char* name) {
    {
        std::lock_guard lock(m_departuresMutex);
        m_departures.clients.append(QByteArray(name));
    }
    wake();
}

int JackWatches::watch(const QByteArray& peerPort, Report report) {
    if (!m_waker) {
        m_waker = std::make_unique<ThreadWaker>();
        QObject::connect(m_waker.get(), &ThreadWaker::woken, [this] { check(); });
        m_wakerReady.store(m_waker.get(), std::memory_order_release);
    }
    // Otherwise an old notice for a port since reopened under the same name would end the new
    // watch.
    check();  // what went before is no news to this watch
    const int key = m_nextKey++;
    jack_port_t* port = peerPort.isEmpty() ? nullptr : jack_port_by_name(m_handle, peerPort);
    // For "synth:out" the client is "synth".
    const qsizetype colon = peerPort.indexOf(':');
    m_watches.push_back(
        {key, peerPort, port, colon > 0 ? peerPort.left(colon) : QByteArray(), std::move(report)});
    // The report may thus run before the caller has its key.
    check();  // a port that went between listing and now is found at once
    return key;
}

void JackWatches::unwatch(int key) {
    m_watches.remove_if([key](const Watch& watch) { return watch.key == key; });
}

void JackWatches::check() {
    const QString trouble = m_trouble();
    Departures departed;
    {
        std::lock_guard lock(m_departuresMutex);
        // Swapped out so that the lock is not held while reports run, which would block the
        // notification thread.
        std::swap(departed, m_departures);
    }
    const auto went = [&](const Watch& watch) {
        if (watch.peerPort.isEmpty()) {
            return false;
        }
        // Any one sign is enough: a port noted without a name is still found by its pointer, and
        // one that was missing when the watch began by the failed lookup.
        return (watch.port &&
                std::ranges::find(departed.ports, watch.port) != departed.ports.end()) ||
               departed.portNames.contains(watch.peerPort) ||
               departed.clients.contains(watch.peerClient) ||
               !jack_port_by_name(m_handle, watch.peerPort.constData());
    };
    // A report may open a message box whose event loop gets here again: each is made once.
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
        if (it->reported) {
            continue;
        }
        QString reason = trouble;
        if (reason.isEmpty() && went(*it)) {
            reason =
                QStringLiteral("its JACK port is gone (the program that had it quit or closed it)");
        }
        if (reason.isEmpty()) {
            continue;
        }
        // Set before the call, so that a nested check() skips this watch.
        it->reported = true;
        const Report report = it->report;
        report(reason);
    }
}
