#pragma once

// Another program on the ALSA sequencer, in the test's own process: a client of its own with a
// port that sends ("out") and one that receives ("in"), as a keyboard or a synthesizer has. It
// turns bytes into events and events into bytes with ALSA's own coder, not the program's, and
// reads on a thread of its own until told to stop (a receiver that stalls).

#include <alsa/asoundlib.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

class AlsaPeer {
public:
    /// inputPool: the number of events the kernel keeps for it unread (0: the default).
    explicit AlsaPeer(QString name, int inputPool = 0) : m_name(std::move(name)) {
        if (snd_seq_open(&m_handle, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
            m_handle = nullptr;
            return;
        }
        snd_seq_set_client_name(m_handle, m_name.toUtf8().constData());
        if (inputPool > 0) {
            snd_seq_set_client_pool_input(m_handle, static_cast<size_t>(inputPool));
        }
        m_out = snd_seq_create_simple_port(
            m_handle, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        m_in = snd_seq_create_simple_port(
            m_handle, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        snd_midi_event_new(1 << 16, &m_encoder);
        snd_midi_event_new(1 << 16, &m_decoder);
        snd_midi_event_no_status(m_decoder, 1);  // every message whole, as it was sent
        if (ok()) {
            m_reader = std::thread([this] { read(); });
        }
    }
    ~AlsaPeer() { quit(); }
    AlsaPeer(const AlsaPeer&) = delete;
    AlsaPeer& operator=(const AlsaPeer&) = delete;

    bool ok() const { return m_handle && m_out >= 0 && m_in >= 0; }
    QString name() const { return m_name; }
    /// The entries the program lists for its ports.
    QString sourceEntry() const { return m_name + QStringLiteral(":out"); }
    QString destinationEntry() const { return m_name + QStringLiteral(":in"); }
    int client() const { return m_handle ? snd_seq_client_id(m_handle) : -1; }

    /// Sends the event from "out" to whoever is connected, at once. False when refused.
    bool send(snd_seq_event_t event) {
        snd_seq_ev_set_source(&event, m_out);
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        return snd_seq_event_output_direct(m_handle, &event) >= 0;
    }

    /// Sends each message as the events ALSA's coder makes of its bytes.
    bool sendBytes(const std::vector<QByteArray>& messages) {
        for (const QByteArray& bytes : messages) {
            snd_midi_event_reset_encode(m_encoder);
            for (const char c : bytes) {
                snd_seq_event_t event;
                snd_seq_ev_clear(&event);
                if (snd_midi_event_encode_byte(m_encoder, static_cast<unsigned char>(c), &event) ==
                        1 &&
                    !sendWaiting(event)) {
                    return false;
                }
            }
        }
        return true;
    }

    /// Stops reading: what arrives waits in the kernel until its pool is full.
    void stopReading() {
        m_stop.store(true);
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }

    std::vector<QByteArray> received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    /// Starts a queue of this client's, whose clock other clients may stamp arrivals by.
    int startQueue() {
        const int queue = snd_seq_alloc_queue(m_handle);
        if (queue >= 0) {
            snd_seq_start_queue(m_handle, queue, nullptr);
            snd_seq_drain_output(m_handle);
        }
        return queue;
    }
    /// The queue's clock now, in microseconds.
    double queueMicros(int queue) {
        snd_seq_queue_status_t* status = nullptr;
        snd_seq_queue_status_alloca(&status);
        if (snd_seq_get_queue_status(m_handle, queue, status) < 0) {
            return -1;
        }
        const snd_seq_real_time_t* time = snd_seq_queue_status_get_real_time(status);
        return static_cast<double>(time->tv_sec) * 1e6 + time->tv_nsec / 1e3;
    }
    /// Has the kernel stamp what arrives at "in" by the queue's clock as it delivers it, so that
    /// the time does not wait for the reading thread to run.
    bool stampArrivals(int queue) {
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        if (snd_seq_get_port_info(m_handle, m_in, info) < 0) {
            return false;
        }
        snd_seq_port_info_set_timestamping(info, 1);
        snd_seq_port_info_set_timestamp_real(info, 1);
        snd_seq_port_info_set_timestamp_queue(info, queue);
        return snd_seq_set_port_info(m_handle, m_in, info) >= 0;
    }
    /// The kernel's stamps of received(), in microseconds; empty unless stampArrivals().
    std::vector<double> arrivalStamps() {
        std::lock_guard lock(m_mutex);
        return m_stamps;
    }

    /// When each of received() arrived, in the same order.
    std::vector<std::chrono::steady_clock::time_point> arrivalTimes() {
        std::lock_guard lock(m_mutex);
        return m_arrivalTimes;
    }
    void clearReceived() {
        std::lock_guard lock(m_mutex);
        m_received.clear();
        m_arrivalTimes.clear();
        m_stamps.clear();
    }
    /// Waits with the event loop running.
    bool waitForReceived(std::size_t count, int timeoutMs = 5000) {
        QElapsedTimer clock;
        clock.start();
        while (received().size() < count) {
            if (clock.elapsed() > timeoutMs) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    /// Closes the client, as a program that quits or a keyboard unplugged.
    void quit() {
        stopReading();
        if (m_handle) {
            snd_seq_close(m_handle);
            m_handle = nullptr;
        }
        if (m_encoder) {
            snd_midi_event_free(m_encoder);
            m_encoder = nullptr;
        }
        if (m_decoder) {
            snd_midi_event_free(m_decoder);
            m_decoder = nullptr;
        }
    }

private:
    // A sender that outruns the receiver waits for room rather than lose what it sends.
    bool sendWaiting(const snd_seq_event_t& event) {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            if (send(event)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    void read() {
        pollfd fds[4];
        const int count = snd_seq_poll_descriptors(m_handle, fds, 4, POLLIN);
        std::vector<unsigned char> buffer(1 << 16);
        while (!m_stop.load()) {
            if (poll(fds, static_cast<nfds_t>(count), 20) <= 0) {
                continue;
            }
            snd_seq_event_t* event = nullptr;
            while (snd_seq_event_input(m_handle, &event) >= 0 && event) {
                if (event->dest.port != m_in) {
                    continue;
                }
                const long size = snd_midi_event_decode(m_decoder, buffer.data(),
                                                        static_cast<long>(buffer.size()), event);
                if (size > 0) {
                    const auto now = std::chrono::steady_clock::now();
                    std::lock_guard lock(m_mutex);
                    m_arrivalTimes.push_back(now);
                    if ((event->flags & SND_SEQ_TIME_STAMP_MASK) == SND_SEQ_TIME_STAMP_REAL) {
                        m_stamps.push_back(static_cast<double>(event->time.time.tv_sec) * 1e6 +
                                           event->time.time.tv_nsec / 1e3);
                    }
                    m_received.emplace_back(reinterpret_cast<const char*>(buffer.data()),
                                            static_cast<qsizetype>(size));
                }
            }
        }
    }

    QString m_name;
    snd_seq_t* m_handle = nullptr;
    int m_out = -1;
    int m_in = -1;
    snd_midi_event_t* m_encoder = nullptr;
    snd_midi_event_t* m_decoder = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<QByteArray> m_received;
    std::vector<std::chrono::steady_clock::time_point> m_arrivalTimes;
    std::vector<double> m_stamps;
};
