#pragma once

// A JACK client of the test's own that holds up the graph's cycles from outside the program:
// its MIDI output is connected to a port of the client under test, so that client's process
// callback runs only once the hog's has returned, and every everyCycles-th cycle of the hog's
// busy-waits for a while, as a client the machine cannot run in time would.
//
//   CycleHog hog(QStringLiteral("ledger-hog"));
//   QVERIFY2(hog.start(), qPrintable(hog.lastError()));
//   QVERIFY2(hog.connectTo("VelmoroLedger:in"), qPrintable(hog.lastError()));
//   hog.stall(std::chrono::milliseconds(40), 200);

#include <jack/jack.h>
#include <jack/midiport.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>

class CycleHog {
public:
    explicit CycleHog(QString name) : m_name(std::move(name)) {}
    ~CycleHog() {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
        }
    }
    CycleHog(const CycleHog&) = delete;
    CycleHog& operator=(const CycleHog&) = delete;

    bool start() {
        jack_status_t status{};
        m_client = jack_client_open(m_name.toUtf8().constData(), JackNoStartServer, &status);
        if (!m_client) {
            m_error = QStringLiteral("no JACK server for the hog (status 0x%1)").arg(status, 0, 16);
            return false;
        }
        m_port = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!m_port || jack_set_process_callback(m_client, &CycleHog::process, this) != 0 ||
            jack_activate(m_client) != 0) {
            m_error = QStringLiteral("the hog's JACK client did not start");
            return false;
        }
        return true;
    }

    /// Connects the hog's output to port (a full name), whose client then runs after it.
    bool connectTo(const QByteArray& port) {
        const int result = jack_connect(m_client, jack_port_name(m_port), port.constData());
        if (result != 0 && result != EEXIST) {
            m_error =
                QStringLiteral("the hog could not connect to %1").arg(QString::fromUtf8(port));
            return false;
        }
        return true;
    }

    /// From now on every everyCycles-th cycle is held up for busy; 0 cycles stops it.
    void stall(std::chrono::microseconds busy, std::uint32_t everyCycles) {
        m_busyMicroseconds.store(static_cast<std::uint64_t>(busy.count()),
                                 std::memory_order_relaxed);
        m_every.store(everyCycles, std::memory_order_release);
    }

    QString lastError() const { return m_error; }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto* hog = static_cast<CycleHog*>(self);
        jack_midi_clear_buffer(jack_port_get_buffer(hog->m_port, frames));
        const std::uint32_t every = hog->m_every.load(std::memory_order_acquire);
        if (every == 0 || ++hog->m_cycles < every) {
            return 0;
        }
        hog->m_cycles = 0;
        const jack_time_t until =
            jack_get_time() + hog->m_busyMicroseconds.load(std::memory_order_relaxed);
        while (jack_get_time() < until) {
        }
        return 0;
    }

    QString m_name;
    QString m_error;
    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    std::atomic<std::uint32_t> m_every{0};
    std::atomic<std::uint64_t> m_busyMicroseconds{0};
    std::uint32_t m_cycles = 0;  // the process thread's
};
