#include "JackBackend.h"

#include "BoundedRequests.h"
#include "CycleGap.h"
#include "InputEventKind.h"
#include "SystemPortNames.h"
#include "ThreadWaker.h"
#include "synth/SynthesizerEngine.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// What other programs see of our ports, after the client's name ("Velmoro:in"); the virtual
// ports are named by their device entries.
const QByteArray InPortName = QByteArrayLiteral("in");
const QByteArray OutPortName = QByteArrayLiteral("out");
// The built-in synthesizer's sound.
const QString SynthLeftPortName = QStringLiteral("synth left");
const QString SynthRightPortName = QStringLiteral("synth right");

// One record of the send ring: the size, then up to three bytes.
constexpr std::size_t RecordSize = 4;
// A system exclusive in the send ring: a record of this size byte and the length in the next
// three bytes (lowest first), then the bytes themselves.
constexpr std::uint8_t ExclusiveRecord = 0;
// Room for 65,536 short messages between two cycles, far more than a hand or a handler sends,
// or for a few of the largest system exclusive messages.
constexpr std::size_t RingSize = RecordSize << 16;
// How long closing waits for a cycle in progress to end; a server that does not end it within
// this is stopping, and then nothing of ours runs in it any more.
constexpr auto CycleWait = std::chrono::milliseconds(500);

constexpr int SettlingCycles = 3;

// How long the window thread waits for the server to answer a request (opening or closing the
// client, registering a port, connecting): a server that takes longer is stalled (stopped, or
// the machine swaps), and the program goes on without it.
constexpr auto RequestBound = std::chrono::milliseconds(1500);

const char* const StalledReason = "the JACK server does not answer";

// What the synthesizer plays in one cycle, at most: the window's sends and what thru passes. What
// comes beyond it waits for the next cycle (sends in the ring, thru through the window).
constexpr std::size_t SynthEventsPerCycle = 2048;

void silence(const char*) {}

std::size_t exclusiveLength(const std::array<std::uint8_t, RecordSize>& record) {
    return std::size_t{record[1]} | std::size_t{record[2]} << 8 | std::size_t{record[3]} << 16;
}

// Writes the system exclusive whose record heads the ring into the port's buffer, at the start
// of the cycle. One that no cycle's buffer takes is dropped and counted as refused. Returns
// false when it must wait for the next cycle: the buffer has no room left for it in this one,
// or the sender has not finished writing it.
bool writeExclusive(jack_ringbuffer_t* ring, void* buffer,
                    const std::array<std::uint8_t, RecordSize>& record, std::size_t limit,
                    std::uint64_t* refused) {
    const std::size_t length = exclusiveLength(record);
    if (jack_ringbuffer_read_space(ring) < RecordSize + length) {
        return false;
    }
    if (length > limit) {
        jack_ringbuffer_read_advance(ring, RecordSize + length);
        ++*refused;
        return true;
    }
    if (jack_midi_max_event_size(buffer) < length) {
        return false;
    }
    jack_midi_data_t* place = jack_midi_event_reserve(buffer, 0, length);
    jack_ringbuffer_read_advance(ring, RecordSize);
    if (!place) {
        jack_ringbuffer_read_advance(ring, length);
        ++*refused;
        return true;
    }
    jack_ringbuffer_read(ring, reinterpret_cast<char*>(place), length);
    return true;
}

}  // namespace

/// What the process callback needs of an open input.
struct JackInputRoute {
    jack_port_t* port = nullptr;
    MidiInputSink* sink = nullptr;
};

/// What the process callback needs of an open output.
struct JackOutputRoute {
    jack_port_t* port = nullptr;
    jack_ringbuffer_t* ring = nullptr;
    std::atomic<MidiOutputLossSink*> lossSink{nullptr};
    // Cycles to wait after connecting before anything goes out: PipeWire's JACK drops what is
    // written in the first cycles of a new connection. What is sent meanwhile waits in the ring.
    int settlingCycles = SettlingCycles;
    // The largest event the port's buffer takes when empty, as the last cycle found it; 0
    // before the first.
    std::atomic<std::size_t> maxEventSize{0};
};

/// What the process callback needs of the built-in synthesizer playing in the client.
struct JackSynthRoute {
    SynthesizerEngine* engine = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
    jack_ringbuffer_t* ring = nullptr;  // the window thread's sends, records as for an output
    std::atomic<MidiOutputLossSink*> lossSink{nullptr};

    // The process thread's own: this cycle's events in frame order, the window's sends first.
    std::array<SynthesizerEvent, SynthEventsPerCycle> events{};
    std::size_t eventCount = 0;
    bool ready = false;  // the SoundFont is loaded: the cycle plays events

    /// Adds one event of this cycle; false when the cycle has no room for more.
    bool add(jack_nframes_t frame, std::span<const std::uint8_t> bytes) {
        if (eventCount == events.size()) {
            return false;
        }
        SynthesizerEvent& event = events[eventCount++];
        event = SynthesizerEvent{};
        event.frame = frame;
        event.size = static_cast<std::uint8_t>(std::min(bytes.size(), event.bytes.size()));
        std::copy_n(bytes.begin(), event.size, event.bytes.begin());
        return true;
    }

    // System exclusive messages of the window's sends wait here while their cycle plays.
    std::array<std::uint8_t, DefaultMaxExclusiveSize> exclusiveBytes{};
    std::size_t exclusiveUsed = 0;

    /// Adds one system exclusive of this cycle, whose bytes stay put until it has rendered;
    /// false when the cycle has no room for more.
    bool addExclusive(jack_nframes_t frame, std::span<const std::uint8_t> bytes) {
        if (eventCount == events.size()) {
            return false;
        }
        SynthesizerEvent& event = events[eventCount++];
        event = SynthesizerEvent{};
        event.frame = frame;
        event.exclusive = bytes.data();
        event.exclusiveSize = static_cast<std::uint32_t>(bytes.size());
        return true;
    }
};

namespace {

// Takes the system exclusive whose record heads the synthesizer's ring into this cycle's events.
// One larger than the cycle's room for them is dropped and counted lost. Returns false when it
// must wait for the next cycle: the room left is too small, or its bytes are still being written.
bool takeSynthesizerExclusive(JackSynthRoute* synth,
                              const std::array<std::uint8_t, RecordSize>& record) {
    const std::size_t length = exclusiveLength(record);
    if (jack_ringbuffer_read_space(synth->ring) < RecordSize + length) {
        return false;
    }
    if (length > synth->exclusiveBytes.size()) {
        jack_ringbuffer_read_advance(synth->ring, RecordSize + length);
        if (MidiOutputLossSink* sink = synth->lossSink.load(std::memory_order_acquire)) {
            sink->lost(1);
        }
        return true;
    }
    if (length > synth->exclusiveBytes.size() - synth->exclusiveUsed) {
        return false;
    }
    std::uint8_t* place = synth->exclusiveBytes.data() + synth->exclusiveUsed;
    jack_ringbuffer_read_advance(synth->ring, RecordSize);
    jack_ringbuffer_read(synth->ring, reinterpret_cast<char*>(place), length);
    synth->exclusiveUsed += length;
    return synth->addExclusive(0, {place, length});
}

}  // namespace

/// One JACK client and everything that runs in its callbacks. Shared by the backend and the
/// connections opened on it, so that it outlives all of them.
class JackClient {
public:
    using Report = std::function<void(const QString& reason)>;

    /// nullptr without a server; *stalledOpen is set when the server did not answer in time,
    /// and then holds the request, which goes on alone.
    static std::shared_ptr<JackClient> open(const QString& name,
                                            std::unique_ptr<BoundedRequests>* stalledOpen);
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    QString name() const { return QString::fromUtf8(jack_get_client_name(m_handle)); }
    /// The server, as the words about its cycles name it.
    static QString serverName() {
        // PipeWire's libjack says so in its version; JACK's own gives only a number.
        return QByteArray(jack_get_version_string()).contains("PipeWire")
                   ? QStringLiteral("PipeWire's JACK server")
                   : QStringLiteral("the JACK server");
    }
    bool serverGone() const { return m_serverGone.load(std::memory_order_acquire); }
    /// The server stopped, or did not answer a request in time: nothing more is asked of it.
    bool unresponsive() const { return serverGone() || m_requests->stalled(); }
    /// Whether the request the server did not answer in time has ended since.
    bool stallEnded() const { return m_requests->stallEnded(); }
    /// Full names of the MIDI ports that send (sources) or receive, ours among them, as the
    /// server's bytes.
    QList<QByteArray> ports(bool sources) const;

    jack_port_t* registerPort(const QByteArray& shortName, bool input, QString* error);
    jack_port_t* registerAudioOutput(const QString& shortName, QString* error);
    /// Connects a pair of our audio outputs to the first two playback ports of the system.
    void connectToPlayback(jack_port_t* left, jack_port_t* right);
    void unregisterPort(jack_port_t* port);
    bool connect(const QByteArray& from, const QByteArray& to, QString* error);
    /// The input's connection from its device, kept to be made anew when the output changes.
    void setInputWire(QByteArray from, QByteArray to) {
        m_inputWire = {std::move(from), std::move(to)};
    }
    /// Makes the input's connection anew. The server decides once, when a connection is made,
    /// whether it closes a loop through us, and then delays it by a cycle for good: an input
    /// connected while the output still went to the same program (the setup dialog reopens the
    /// input first) stays a cycle late after the output has moved on, unless made again.
    void renewInputWire();

    /// Every everyCycles-th cycle busy-waits for microseconds; 0 cycles stops it.
    void stallCycles(std::uint32_t microseconds, std::uint32_t everyCycles) {
        m_stallMicroseconds.store(microseconds, std::memory_order_relaxed);
        m_stallEvery.store(everyCycles, std::memory_order_release);
    }

    /// Whether an input (output) route is attached: the client has one of each.
    bool hasInput() const { return m_input.load(std::memory_order_acquire) != nullptr; }
    bool hasOutput() const { return m_output.load(std::memory_order_acquire) != nullptr; }
    /// Routes take effect from the next cycle; detaching returns once no cycle uses them.
    void attachInput(JackInputRoute* route) { m_input.store(route, std::memory_order_seq_cst); }
    void detachInput();
    void attachOutput(JackOutputRoute* route) { m_output.store(route, std::memory_order_seq_cst); }
    void detachOutput();
    /// Waits, within a bound, until the cycles have taken what the ring holds: the messages
    /// sent just before an output closes (the releases of its held notes) still go out.
    void waitUntilTaken(jack_ringbuffer_t* ring) const;
    bool hasSynthesizer() const { return m_synth.load(std::memory_order_acquire) != nullptr; }
    void attachSynthesizer(JackSynthRoute* route) {
        m_synth.store(route, std::memory_order_seq_cst);
    }
    void detachSynthesizer();

    /// Calls report once, on the window thread, when peerPort goes or the server stops.
    /// peerPort empty: the server only. Returns a key for unwatch().
    int watch(const QByteArray& peerPort, Report report);
    void unwatch(int key);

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

    JackClient(jack_client_t* handle, std::unique_ptr<BoundedRequests> requests);
    /// Runs a request that waits for the server, with the bound; false when it did not end in
    /// time (or the server stopped or stalled before), and then the open ports are told.
    bool request(std::function<void()> request);
    /// The deleter: closes the client; one whose server stalled is left as it is, since its
    /// callbacks may still run should the server go on.
    static void release(JackClient* client);
    static int process(jack_nframes_t frames, void* self);
    /// Returns how many events arrived in the cycle. What passes goes to the output's buffer, or
    /// else to the synthesizer.
    std::uint32_t passOn(jack_nframes_t frames, JackInputRoute* input, void* outputBuffer,
                         JackSynthRoute* synth);
    /// The synthesizer's part of a cycle: its sends are taken before thru, and it renders after.
    static void takeSynthesizerSends(JackSynthRoute* synth);
    static void renderSynthesizer(jack_nframes_t frames, JackSynthRoute* synth);
    void passOnExclusive(const jack_midi_event_t& event, JackInputRoute* input, void* outputBuffer,
                         JackSynthRoute* synth);
    static void serverStopped(jack_status_t, const char*, void* self);
    static void portRegistered(jack_port_id_t, int registered, void* self);
    static void clientRegistered(const char* name, int registered, void* self);
    static void portConnected(jack_port_id_t, jack_port_id_t, int connected, void* self);
    void checkWatches();  // window thread
    void waitForCycleEnd() const;
    void holdUp(std::uint32_t everyCycles);  // process thread, for tests
    void wakeWatches() noexcept;             // any thread

    jack_client_t* const m_handle;
    const std::unique_ptr<BoundedRequests> m_requests;
    // Made with the first watch, on the window thread that watches (the client may be opened on
    // another); JACK's callbacks wake it only once it is there. Before, there is nothing to wake
    // for: each watch looks at the ports when it is made.
    std::unique_ptr<ThreadWaker> m_waker;
    std::atomic<ThreadWaker*> m_wakerReady{nullptr};
    std::atomic<bool> m_serverGone{false};
    std::atomic<JackInputRoute*> m_input{nullptr};
    std::atomic<JackOutputRoute*> m_output{nullptr};
    std::atomic<JackSynthRoute*> m_synth{nullptr};
    // Tests hold cycles up with these; one load per cycle while they are 0.
    std::atomic<std::uint32_t> m_stallEvery{0};
    std::atomic<std::uint32_t> m_stallMicroseconds{0};
    std::uint32_t m_cyclesToStall = 0;  // the process thread's own
    // Odd while a cycle runs: closing waits for it to end before freeing what the cycle uses.
    std::atomic<std::uint64_t> m_cycles{0};

    // The process thread's own.
    JackInputRoute* m_lastInput = nullptr;
    std::uint64_t m_holdUntil = 0;
    jack_nframes_t m_lastFrame = 0;
    jack_time_t m_lastCycleStart = 0;
    std::uint32_t m_arrivedLastCycle = 0;
    jack_nframes_t m_sampleRate = jack_get_sample_rate(m_handle);
    bool m_sawCycle = false;
    bool m_finishedLate = false;  // the last cycle ended after its deadline
    // The largest event the output's buffer takes when empty.
    std::size_t m_outputEventLimit = 0;

    // The notification thread's, for the window thread.
    std::mutex m_departuresMutex;
    Departures m_departures;

    // The window thread's own.
    std::pair<QByteArray, QByteArray> m_inputWire;
    std::list<Watch> m_watches;
    int m_nextKey = 1;
};

std::shared_ptr<JackClient> JackClient::open(const QString& name,
                                             std::unique_ptr<BoundedRequests>* stalledOpen) {
    // libjack prints every failure to connect; a missing server is no news to the user.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        jack_set_error_function(silence);
        jack_set_info_function(silence);
    });
    // Without a server the open fails at once; a stopped one never answers.
    struct Opening {
        std::mutex mutex;
        jack_client_t* handle = nullptr;
        bool abandoned = false;
    };
    auto opening = std::make_shared<Opening>();
    auto requests = std::make_unique<BoundedRequests>(RequestBound);
    const bool answered = requests->run([opening, name = name.toUtf8()] {
        jack_status_t status{};
        jack_client_t* handle = jack_client_open(name.constData(), JackNoStartServer, &status);
        {
            std::lock_guard lock(opening->mutex);
            if (!opening->abandoned) {
                opening->handle = handle;
                return;
            }
        }
        if (handle) {
            jack_client_close(handle);  // given up on: the server answered after all
        }
    });
    jack_client_t* handle = nullptr;
    {
        std::lock_guard lock(opening->mutex);
        opening->abandoned = !answered;
        handle = answered ? opening->handle : nullptr;
    }
    if (!answered) {
        *stalledOpen = std::move(requests);
        return nullptr;
    }
    if (!handle) {
        return nullptr;
    }
    std::shared_ptr<JackClient> client(new JackClient(handle, std::move(requests)),
                                       &JackClient::release);
    jack_set_process_callback(handle, &JackClient::process, client.get());
    jack_on_info_shutdown(handle, &JackClient::serverStopped, client.get());
    // PipeWire's JACK may tell only the plain one (jackd's tells the other when both are set).
    jack_on_shutdown(
        handle, [](void* self) { serverStopped(JackFailure, nullptr, self); }, client.get());
    // No xrun callback: jackd2 queues one notification per cut-short cycle to every client that
    // has one, and when a client cannot read them for about a second (stopped, or swapped out)
    // the server's request thread blocks for good and every client's next request hangs,
    // closing ours among them. The process thread sees its own late cycles instead.
    jack_set_port_registration_callback(handle, &JackClient::portRegistered, client.get());
    jack_set_client_registration_callback(handle, &JackClient::clientRegistered, client.get());
    jack_set_port_connect_callback(handle, &JackClient::portConnected, client.get());
    auto activated = std::make_shared<int>(-1);
    if (!client->request([handle, activated] { *activated = jack_activate(handle); }) ||
        *activated != 0) {
        return nullptr;  // the deleter closes the client, or leaves it to a stalled server
    }
    return client;
}

JackClient::JackClient(jack_client_t* handle, std::unique_ptr<BoundedRequests> requests)
    : m_handle(handle), m_requests(std::move(requests)) {}

JackClient::~JackClient() = default;

void JackClient::release(JackClient* client) {
    // A client of a stopped server is left as it is: libjack can crash closing it once another
    // client has failed to open since, which is what happens when the user looks for devices.
    if (client->serverGone()) {
        delete client;
        return;
    }
    jack_client_t* handle = client->m_handle;
    if (client->request([handle] { jack_client_close(handle); })) {
        delete client;
    }
    // Else the server stalled: the close goes on alone, and the client stays, since its
    // callbacks run again should the server go on before the close is through.
}

bool JackClient::request(std::function<void()> request) {
    if (serverGone()) {
        return false;
    }
    if (m_requests->run(std::move(request))) {
        return true;
    }
    wakeWatches();  // the open ports say that the server stalled
    return false;
}

QList<QByteArray> JackClient::ports(bool sources) const {
    QList<QByteArray> names;
    if (unresponsive()) {
        return names;
    }
    const char** ports = jack_get_ports(m_handle, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        sources ? JackPortIsOutput : JackPortIsInput);
    if (!ports) {
        return names;
    }
    for (const char** port = ports; *port; ++port) {
        names << QByteArray(*port);
    }
    jack_free(ports);
    return names;
}

jack_port_t* JackClient::registerPort(const QByteArray& shortName, bool input, QString* error) {
    auto port = std::make_shared<jack_port_t*>(nullptr);
    if (!request([handle = m_handle, name = shortName, input, port] {
            *port = jack_port_register(handle, name.constData(), JACK_DEFAULT_MIDI_TYPE,
                                       input ? JackPortIsInput : JackPortIsOutput, 0);
        })) {
        *error = serverGone() ? QStringLiteral("the JACK server stopped")
                              : QString::fromLatin1(StalledReason);
        return nullptr;
    }
    if (!*port) {
        *error = QStringLiteral("JACK refused the port \"%1\"")
                     .arg(SystemPortNames::readable(shortName));
    }
    return *port;
}

jack_port_t* JackClient::registerAudioOutput(const QString& shortName, QString* error) {
    auto port = std::make_shared<jack_port_t*>(nullptr);
    if (!request([handle = m_handle, name = shortName.toUtf8(), port] {
            *port = jack_port_register(handle, name.constData(), JACK_DEFAULT_AUDIO_TYPE,
                                       JackPortIsOutput, 0);
        })) {
        *error = serverGone() ? QStringLiteral("the JACK server stopped")
                              : QString::fromLatin1(StalledReason);
        return nullptr;
    }
    if (!*port) {
        *error = QStringLiteral("JACK refused the port \"%1\"").arg(shortName);
    }
    return *port;
}

void JackClient::connectToPlayback(jack_port_t* left, jack_port_t* right) {
    const char** playback = jack_get_ports(m_handle, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsPhysical | JackPortIsInput);
    if (!playback) {
        return;  // nothing to play on: other programs may still connect to the ports
    }
    // One playback port takes both channels.
    if (playback[0]) {
        const QByteArray first = playback[0];
        const QByteArray second = playback[1] ? playback[1] : playback[0];
        request([handle = m_handle, left = QByteArray(jack_port_name(left)),
                 right = QByteArray(jack_port_name(right)), first, second] {
            jack_connect(handle, left.constData(), first.constData());
            jack_connect(handle, right.constData(), second.constData());
        });
    }
    jack_free(playback);
}

void JackClient::unregisterPort(jack_port_t* port) {
    if (!unresponsive()) {
        request([handle = m_handle, port] { jack_port_unregister(handle, port); });
    }
}

bool JackClient::connect(const QByteArray& from, const QByteArray& to, QString* error) {
    auto result = std::make_shared<int>(0);
    if (!request([handle = m_handle, from, to, result] {
            *result = jack_connect(handle, from.constData(), to.constData());
        })) {
        *error = serverGone() ? QStringLiteral("the JACK server stopped")
                              : QString::fromLatin1(StalledReason);
        return false;
    }
    if (*result != 0 && *result != EEXIST) {
        *error = QStringLiteral("JACK could not connect \"%1\" to \"%2\"")
                     .arg(SystemPortNames::readable(from), SystemPortNames::readable(to));
        return false;
    }
    return true;
}

void JackClient::renewInputWire() {
    if (m_inputWire.first.isEmpty() || unresponsive()) {
        return;
    }
    request([handle = m_handle, from = m_inputWire.first, to = m_inputWire.second] {
        jack_disconnect(handle, from.constData(), to.constData());
        jack_connect(handle, from.constData(), to.constData());
    });
}

void JackClient::detachInput() {
    m_inputWire = {};
    m_input.store(nullptr, std::memory_order_seq_cst);
    waitForCycleEnd();
}

void JackClient::detachOutput() {
    m_output.store(nullptr, std::memory_order_seq_cst);
    waitForCycleEnd();
}

void JackClient::detachSynthesizer() {
    m_synth.store(nullptr, std::memory_order_seq_cst);
    waitForCycleEnd();
}

void JackClient::waitForCycleEnd() const {
    const std::uint64_t cycles = m_cycles.load(std::memory_order_seq_cst);
    if (cycles % 2 == 0) {
        return;  // no cycle runs: the next one sees the route gone
    }
    const auto deadline = std::chrono::steady_clock::now() + CycleWait;
    while (m_cycles.load(std::memory_order_seq_cst) == cycles && !serverGone() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void JackClient::waitUntilTaken(jack_ringbuffer_t* ring) const {
    const auto deadline = std::chrono::steady_clock::now() + CycleWait;
    while (jack_ringbuffer_read_space(ring) >= RecordSize && !serverGone() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    waitForCycleEnd();  // the cycle that took the last of it has written it
}

int JackClient::process(jack_nframes_t frames, void* self) {
    auto* client = static_cast<JackClient*>(self);
    client->m_cycles.fetch_add(1, std::memory_order_seq_cst);
    JackInputRoute* input = client->m_input.load(std::memory_order_seq_cst);
    JackOutputRoute* output = client->m_output.load(std::memory_order_seq_cst);
    JackSynthRoute* synth = client->m_synth.load(std::memory_order_seq_cst);

    // A gap in the frame time, which the clock confirms, is cycles in which we did not run:
    // what arrived then may be gone. So may be what we passed on in a cycle we finished after
    // its deadline: that cycle counts too, after the gap it made or alone.
    jack_nframes_t now = 0;
    jack_time_t cycleStart = 0;
    jack_time_t deadline = 0;
    float period = 0;
    const bool timed =
        jack_get_cycle_times(client->m_handle, &now, &cycleStart, &deadline, &period) == 0;
    if (!timed) {
        now = jack_last_frame_time(client->m_handle);
        cycleStart = jack_get_time();
    }
    const bool finishedLate = std::exchange(client->m_finishedLate, false);
    CycleGap missed;
    if (client->m_sawCycle && input) {
        const jack_nframes_t frameGap = now - client->m_lastFrame;
        missed = missedCycles(frameGap, cycleStart - client->m_lastCycleStart, frames,
                              client->m_sampleRate);
        if (finishedLate && (missed.cycles > 0 || frameGap == frames)) {
            ++missed.cycles;
            missed.microseconds +=
                std::uint64_t{frames} * 1000000 / std::max<jack_nframes_t>(client->m_sampleRate, 1);
        }
    }
    client->m_lastFrame = now;
    client->m_lastCycleStart = cycleStart;
    client->m_sawCycle = true;
    if (input != client->m_lastInput) {
        client->m_lastInput = input;
        client->m_holdUntil = 0;
    }

    // With no MIDI output, what thru passes goes to the synthesizer, once it plays.
    JackSynthRoute* synthThru = output ? nullptr : synth;
    void* outputBuffer = nullptr;
    if (output) {
        outputBuffer = jack_port_get_buffer(output->port, frames);
        jack_midi_clear_buffer(outputBuffer);
        client->m_outputEventLimit = jack_midi_max_event_size(outputBuffer);
        output->maxEventSize.store(client->m_outputEventLimit, std::memory_order_relaxed);
        if (output->settlingCycles > 0) {
            --output->settlingCycles;
            output = nullptr;  // written to from the ring, in order, once the connection stands
            outputBuffer = nullptr;
        }
    }
    // The window thread publishes how far it got after sending what that took, so this is read
    // before the ring: once held messages are handled, their sends are in the ring.
    if (input && client->m_holdUntil != 0 && input->sink->handled() >= client->m_holdUntil) {
        client->m_holdUntil = 0;
    }
    std::uint64_t refused = 0;
    if (output) {
        // Sends from the window thread go first, at the start of the cycle: they were made
        // before anything of this cycle arrived.
        // What the port's buffer has no room for in this cycle waits in the ring for the next.
        std::array<std::uint8_t, RecordSize> record;
        while (jack_ringbuffer_read_space(output->ring) >= RecordSize) {
            jack_ringbuffer_peek(output->ring, reinterpret_cast<char*>(record.data()), RecordSize);
            if (record[0] == ExclusiveRecord) {
                if (!writeExclusive(output->ring, outputBuffer, record, client->m_outputEventLimit,
                                    &refused)) {
                    break;
                }
                continue;
            }
            if (jack_midi_max_event_size(outputBuffer) < record[0]) {
                break;
            }
            jack_ringbuffer_read_advance(output->ring, RecordSize);
            if (jack_midi_event_write(outputBuffer, 0, record.data() + 1, record[0]) != 0) {
                ++refused;
            }
        }
    }
    if (synth) {
        takeSynthesizerSends(synth);
        if (!synth->ready) {
            synthThru = nullptr;  // the window passes it on: its sends wait in the ring till then
        }
    }
    std::uint32_t arrived = 0;
    if (input) {
        arrived = client->passOn(frames, input, outputBuffer, synthThru);
        if (missed.cycles > 0) {
            input->sink->missed(missed.cycles, missed.microseconds,
                                arrived > 0 && client->m_arrivedLastCycle > 0);
        }
    }
    client->m_arrivedLastCycle = arrived;
    if (synth) {
        renderSynthesizer(frames, synth);
    }
    if (refused > 0) {
        if (MidiOutputLossSink* sink = output->lossSink.load(std::memory_order_acquire)) {
            sink->lost(refused);
        }
    }
    if (const std::uint32_t every = client->m_stallEvery.load(std::memory_order_acquire)) {
        client->holdUp(every);
    }
    if (timed && jack_get_time() > deadline) {
        client->m_finishedLate = true;
    }
    client->m_cycles.fetch_add(1, std::memory_order_seq_cst);
    return 0;
}

void JackClient::holdUp(std::uint32_t everyCycles) {
    if (++m_cyclesToStall < everyCycles) {
        return;
    }
    m_cyclesToStall = 0;
    const jack_time_t until = jack_get_time() + m_stallMicroseconds.load(std::memory_order_relaxed);
    while (jack_get_time() < until) {
    }
}

// Every event of the input goes to the input port's queue; when the output is ours too, what
// the thru rules pass also goes out here, at the frame it came in. A message that the window
// thread sends itself (a program change for the patch list, anything that came while the output
// was not ready) holds back everything after it until the window has handled it, so the wire
// gets the order it would get from the window.
std::uint32_t JackClient::passOn(jack_nframes_t frames, JackInputRoute* input, void* outputBuffer,
                                 JackSynthRoute* synth) {
    void* inputBuffer = jack_port_get_buffer(input->port, frames);
    const std::uint32_t count = jack_midi_get_event_count(inputBuffer);
    const ThruRules rules = input->sink->thruRules();
    const bool thruHere = (outputBuffer || synth) && rules.enabled && input->sink->receiving();
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, inputBuffer, i) != 0) {
            continue;
        }
        const std::span<const std::uint8_t> bytes(event.buffer, event.size);
        const InputEventKind kind = classifyInputEvent(bytes);
        if (kind == InputEventKind::SystemExclusive) {
            passOnExclusive(event, input, thruHere ? outputBuffer : nullptr,
                            thruHere ? synth : nullptr);
            continue;
        }
        if (kind != InputEventKind::ShortMessage) {
            input->sink->received(bytes, false);  // the port counts it and drops it
            continue;
        }
        if (!thruHere || m_holdUntil != 0) {
            // The window thread passes this one on: what follows waits until it has.
            if (const std::uint64_t number = input->sink->receivedShortMessage(bytes, false)) {
                m_holdUntil = number;
            }
            continue;
        }
        switch (thruAction(bytes[0], rules.channel, rules.patchListFilled)) {
            case ThruAction::PassOn:
                if (outputBuffer ? jack_midi_event_write(outputBuffer, event.time, event.buffer,
                                                         event.size) == 0
                                 : synth->add(event.time, bytes)) {
                    input->sink->receivedShortMessage(bytes, true);
                } else {
                    // No room left in this cycle: the window thread sends it in the next one,
                    // and what follows waits for it. A full queue counts it lost.
                    m_holdUntil = input->sink->receivedShortMessage(bytes, false);
                }
                break;
            case ThruAction::Drop:
                input->sink->receivedShortMessage(bytes, true);
                break;
            case ThruAction::SelectPatch:
                m_holdUntil = input->sink->receivedShortMessage(bytes, false);
                break;
        }
    }
    input->sink->cycleEnded();
    return count;
}

// A whole system exclusive passes in the cycle, at the frame it came in, when the output takes
// it: nothing of it is shown, so it is not queued at all. One larger than the output's buffer
// takes is dropped and counted; one that does not fit in what is left of this cycle's buffer,
// or that comes while the window thread passes messages on, the window thread sends, and what
// follows waits for it.
void JackClient::passOnExclusive(const jack_midi_event_t& event, JackInputRoute* input,
                                 void* outputBuffer, JackSynthRoute* synth) {
    if ((outputBuffer || synth) && m_holdUntil == 0) {
        const std::size_t limit = outputBuffer ? m_outputEventLimit : DefaultMaxExclusiveSize;
        if (event.size > limit) {
            input->sink->exclusiveTooLarge();
            return;
        }
        // The synthesizer plays it from the input's buffer, which stays until the cycle ends.
        if (outputBuffer
                ? jack_midi_event_write(outputBuffer, event.time, event.buffer, event.size) == 0
                : synth->addExclusive(event.time, {event.buffer, event.size})) {
            return;
        }
    }
    if (const std::uint64_t number = input->sink->receivedExclusive({event.buffer, event.size})) {
        m_holdUntil = number;
    }
}

void JackClient::wakeWatches() noexcept {
    if (ThreadWaker* waker = m_wakerReady.load(std::memory_order_acquire)) {
        waker->wake();
    }
}

void JackClient::takeSynthesizerSends(JackSynthRoute* synth) {
    synth->eventCount = 0;
    synth->exclusiveUsed = 0;
    synth->ready = synth->engine->isReady();
    if (!synth->ready) {
        return;
    }
    // Made before anything of this cycle arrived, so they play at its start.
    std::array<std::uint8_t, RecordSize> record;
    while (jack_ringbuffer_read_space(synth->ring) >= RecordSize &&
           synth->eventCount < synth->events.size()) {
        jack_ringbuffer_peek(synth->ring, reinterpret_cast<char*>(record.data()), RecordSize);
        if (record[0] == ExclusiveRecord) {
            if (!takeSynthesizerExclusive(synth, record)) {
                break;
            }
            continue;
        }
        jack_ringbuffer_read_advance(synth->ring, RecordSize);
        synth->add(0, {record.data() + 1, record[0]});
    }
}

void JackClient::renderSynthesizer(jack_nframes_t frames, JackSynthRoute* synth) {
    auto* left = static_cast<float*>(jack_port_get_buffer(synth->left, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(synth->right, frames));
    synth->engine->renderCycle({synth->events.data(), synth->eventCount}, left, right,
                               static_cast<int>(frames));
    synth->eventCount = 0;
}

void JackClient::serverStopped(jack_status_t, const char*, void* self) {
    auto* client = static_cast<JackClient*>(self);
    client->m_serverGone.store(true, std::memory_order_release);
    client->wakeWatches();
}

// A port that goes is told here by its id while a lookup by its name may still find it (jackd
// removes a closed client's ports only after telling), so the departure is kept as told.
void JackClient::portRegistered(jack_port_id_t id, int registered, void* self) {
    if (registered) {
        return;
    }
    auto* client = static_cast<JackClient*>(self);
    jack_port_t* port = jack_port_by_id(client->m_handle, id);
    const char* name = port ? jack_port_name(port) : nullptr;
    {
        std::lock_guard lock(client->m_departuresMutex);
        client->m_departures.ports.push_back(port);
        if (name) {
            client->m_departures.portNames.append(QByteArray(name));
        }
    }
    client->wakeWatches();
}

void JackClient::clientRegistered(const char* name, int registered, void* self) {
    if (registered || !name) {
        return;
    }
    auto* client = static_cast<JackClient*>(self);
    {
        std::lock_guard lock(client->m_departuresMutex);
        client->m_departures.clients.append(QByteArray(name));
    }
    client->wakeWatches();
}

void JackClient::portConnected(jack_port_id_t, jack_port_id_t, int connected, void* self) {
    if (!connected) {
        static_cast<JackClient*>(self)->wakeWatches();
    }
}

int JackClient::watch(const QByteArray& peerPort, Report report) {
    if (!m_waker) {
        m_waker = std::make_unique<ThreadWaker>();
        QObject::connect(m_waker.get(), &ThreadWaker::woken, [this] { checkWatches(); });
        m_wakerReady.store(m_waker.get(), std::memory_order_release);
    }
    checkWatches();  // what went before is no news to this watch
    const int key = m_nextKey++;
    jack_port_t* port = peerPort.isEmpty() ? nullptr : jack_port_by_name(m_handle, peerPort);
    const qsizetype colon = peerPort.indexOf(':');
    m_watches.push_back(
        {key, peerPort, port, colon > 0 ? peerPort.left(colon) : QByteArray(), std::move(report)});
    checkWatches();  // a port that went between listing and now is found at once
    return key;
}

void JackClient::unwatch(int key) {
    m_watches.remove_if([key](const Watch& watch) { return watch.key == key; });
}

void JackClient::checkWatches() {
    const bool stopped = serverGone();
    Departures departed;
    {
        std::lock_guard lock(m_departuresMutex);
        std::swap(departed, m_departures);
    }
    const auto went = [&](const Watch& watch) {
        if (watch.peerPort.isEmpty()) {
            return false;
        }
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
        QString reason;
        if (stopped) {
            reason = QStringLiteral("the JACK server stopped");
        } else if (m_requests->stalled()) {
            reason = QString::fromLatin1(StalledReason);
        } else if (went(*it)) {
            reason =
                QStringLiteral("its JACK port is gone (the program that had it quit or closed it)");
        } else {
            continue;
        }
        it->reported = true;
        const Report report = it->report;
        report(reason);
    }
}

namespace {

// Puts one message from the window thread in a send ring that the process callback empties.
// Never waited for: the window thread must not hang on a server that stalls. A full ring counts
// the message lost.
void queueSend(jack_ringbuffer_t* ring, std::span<const std::uint8_t> bytes,
               const std::atomic<MidiOutputLossSink*>& lossSink) {
    if (jack_ringbuffer_write_space(ring) < RecordSize) {
        if (MidiOutputLossSink* sink = lossSink.load(std::memory_order_acquire)) {
            sink->lost(1);
        }
        return;
    }
    std::array<std::uint8_t, RecordSize> record{};
    record[0] = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 3));
    std::memcpy(record.data() + 1, bytes.data(), record[0]);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(record.data()), RecordSize);
}

// As queueSend, for one whole system exclusive: its record and then its bytes. The cycle waits
// for the bytes when it finds the record before them.
void queueExclusive(jack_ringbuffer_t* ring, std::span<const std::uint8_t> bytes,
                    const std::atomic<MidiOutputLossSink*>& lossSink) {
    if (jack_ringbuffer_write_space(ring) < RecordSize + bytes.size()) {
        if (MidiOutputLossSink* sink = lossSink.load(std::memory_order_acquire)) {
            sink->lost(1);
        }
        return;
    }
    const std::array<std::uint8_t, RecordSize> record{
        ExclusiveRecord, static_cast<std::uint8_t>(bytes.size()),
        static_cast<std::uint8_t>(bytes.size() >> 8),
        static_cast<std::uint8_t>(bytes.size() >> 16)};
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(record.data()), RecordSize);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class JackOutputConnection : public MidiOutputConnection {
public:
    JackOutputConnection(std::shared_ptr<JackClient> client, jack_port_t* port,
                         jack_ringbuffer_t* ring)
        : m_client(std::move(client)) {
        m_route.port = port;
        m_route.ring = ring;
    }
    ~JackOutputConnection() override {
        if (m_watch) {
            m_client->unwatch(m_watch);
        }
        if (m_gone.isEmpty()) {
            m_client->waitUntilTaken(m_route.ring);
        }
        m_client->detachOutput();
        m_client->unregisterPort(m_route.port);
        jack_ringbuffer_free(m_route.ring);
    }

    bool start(const QByteArray& peerPort, QString* error) {
        m_client->attachOutput(&m_route);
        const QByteArray own = jack_port_name(m_route.port);
        if (!peerPort.isEmpty() && !m_client->connect(own, peerPort, error)) {
            return false;
        }
        m_client->renewInputWire();
        m_watch = m_client->watch(peerPort, [this](const QString& reason) {
            m_gone = reason;
            if (MidiOutputLossSink* sink = m_route.lossSink.load(std::memory_order_acquire)) {
                sink->failed(reason);
            }
        });
        return true;
    }

    bool send(std::span<const std::uint8_t> bytes, std::int16_t, QString* error) override {
        // JACK would take the message without a word and it would go nowhere.
        if (!m_gone.isEmpty()) {
            *error = m_gone;
            return false;
        }
        if (m_client->serverGone()) {
            *error = QStringLiteral("the JACK server stopped");
            return false;
        }
        queueSend(m_route.ring, bytes, m_route.lossSink);
        return true;
    }

    void setLossSink(MidiOutputLossSink* sink) override {
        m_route.lossSink.store(sink, std::memory_order_release);
        if (sink && !m_gone.isEmpty()) {
            sink->failed(m_gone);  // it went while opening
        }
    }

    // What the port's buffer takes in one event; before the first cycle has said, what the ring
    // takes, and the cycle drops one its buffer cannot hold.
    std::size_t maxExclusiveSize() const override {
        const std::size_t limit = m_route.maxEventSize.load(std::memory_order_relaxed);
        return limit > 0 ? limit : DefaultMaxExclusiveSize;
    }

    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        if (!m_gone.isEmpty()) {
            *error = m_gone;
            return false;
        }
        if (m_client->serverGone()) {
            *error = QStringLiteral("the JACK server stopped");
            return false;
        }
        queueExclusive(m_route.ring, bytes, m_route.lossSink);
        return true;
    }

private:
    std::shared_ptr<JackClient> m_client;
    JackOutputRoute m_route;
    int m_watch = 0;
    QString m_gone;
};

class JackInputConnection : public MidiInputConnection {
public:
    JackInputConnection(std::shared_ptr<JackClient> client, jack_port_t* port, MidiInputSink* sink)
        : m_client(std::move(client)) {
        m_route.port = port;
        m_route.sink = sink;
    }
    ~JackInputConnection() override {
        // No more reports and no more deliveries once closing has begun.
        if (m_watch) {
            m_client->unwatch(m_watch);
        }
        m_client->detachInput();
        m_client->unregisterPort(m_route.port);
    }

    QString clockName() const override { return JackClient::serverName(); }

    bool start(const QByteArray& peerPort, QString* error) {
        m_client->attachInput(&m_route);
        const QByteArray own = jack_port_name(m_route.port);
        if (!peerPort.isEmpty() && !m_client->connect(peerPort, own, error)) {
            return false;
        }
        m_client->setInputWire(peerPort, own);
        MidiInputSink* sink = m_route.sink;
        m_watch =
            m_client->watch(peerPort, [sink](const QString& reason) { sink->failed(reason); });
        return true;
    }

private:
    std::shared_ptr<JackClient> m_client;
    JackInputRoute m_route;
    int m_watch = 0;
};

// The built-in synthesizer playing in the client: what the window sends goes through the ring to
// the process callback, which plays it at the start of the next cycle.
class JackSynthConnection : public MidiOutputConnection {
public:
    JackSynthConnection(std::shared_ptr<JackClient> client,
                        std::shared_ptr<SynthesizerEngine> engine, jack_port_t* left,
                        jack_port_t* right, jack_ringbuffer_t* ring)
        : m_client(std::move(client)), m_engine(std::move(engine)) {
        m_route.engine = m_engine.get();
        m_route.left = left;
        m_route.right = right;
        m_route.ring = ring;
    }
    ~JackSynthConnection() override {
        if (m_watch) {
            m_client->unwatch(m_watch);
        }
        m_client->detachSynthesizer();
        m_client->unregisterPort(m_route.left);
        m_client->unregisterPort(m_route.right);
        jack_ringbuffer_free(m_route.ring);
        m_engine->stopAudio();  // no cycle renders it now: the notes still sounding are let go
    }
    JackSynthConnection(const JackSynthConnection&) = delete;
    JackSynthConnection& operator=(const JackSynthConnection&) = delete;

    void start() {
        m_client->attachSynthesizer(&m_route);
        // Heard at once, as FluidSynth's own JACK driver does it.
        m_client->connectToPlayback(m_route.left, m_route.right);
        m_watch = m_client->watch({}, [this](const QString& reason) { m_gone = reason; });
    }

    bool send(std::span<const std::uint8_t> bytes, std::int16_t, QString* error) override {
        if (!m_gone.isEmpty()) {
            *error = m_gone;
            return false;
        }
        if (m_client->serverGone()) {
            *error = QStringLiteral("the JACK server stopped");
            return false;
        }
        if (!m_engine->isReady()) {
            // Said as the synthesizer says it when it plays through its own drivers.
            const QString failed = m_engine->loadError();
            if (!failed.isEmpty()) {
                *error = failed;
                return false;
            }
        }
        queueSend(m_route.ring, bytes, m_route.lossSink);
        return true;
    }

    std::size_t maxExclusiveSize() const override { return DefaultMaxExclusiveSize; }

    // In order with the short messages: through the same ring, played in the cycle.
    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        if (!m_gone.isEmpty()) {
            *error = m_gone;
            return false;
        }
        if (m_client->serverGone()) {
            *error = QStringLiteral("the JACK server stopped");
            return false;
        }
        if (!m_engine->isReady() && !m_engine->loadError().isEmpty()) {
            *error = m_engine->loadError();
            return false;
        }
        queueExclusive(m_route.ring, bytes, m_route.lossSink);
        return true;
    }

    void setLossSink(MidiOutputLossSink* sink) override {
        m_route.lossSink.store(sink, std::memory_order_release);
    }

private:
    std::shared_ptr<JackClient> m_client;
    std::shared_ptr<SynthesizerEngine> m_engine;
    JackSynthRoute m_route;
    int m_watch = 0;
    QString m_gone;
};

// Our port for device on client: "in" or "out" for a device of the server, the device's own
// name for a virtual one. nullptr, with *error set, when there is none to be had.
jack_port_t* registerPortFor(JackClient* client, const MidiDevice& device, bool input,
                             QString* error) {
    if (!client) {
        *error = QStringLiteral("no JACK server is running");
        return nullptr;
    }
    if (input ? client->hasInput() : client->hasOutput()) {
        *error = input ? QStringLiteral("Velmoro's JACK input is already open")
                       : QStringLiteral("Velmoro's JACK output is already open");
        return nullptr;
    }
    // An input is connected from a port that sends, an output to one that receives.
    if (!device.isVirtual && !client->ports(input).contains(device.portName)) {
        *error = QStringLiteral("it is no longer there");
        return nullptr;
    }
    const QByteArray& name =
        device.isVirtual ? device.portName : (input ? InPortName : OutPortName);
    return client->registerPort(name, input, error);
}

}  // namespace

std::shared_ptr<JackBackend> JackBackend::create(const QString& clientName) {
    std::unique_ptr<BoundedRequests> stalledOpen;
    auto client = JackClient::open(clientName, &stalledOpen);
    if (!client) {
        return nullptr;
    }
    return std::shared_ptr<JackBackend>(new JackBackend(clientName, std::move(client)));
}

std::shared_ptr<JackBackend> JackBackend::createLookingForServer(const QString& clientName) {
    return std::shared_ptr<JackBackend>(new JackBackend(clientName, nullptr));
}

JackBackend::JackBackend(QString clientName, std::shared_ptr<JackClient> client)
    : m_clientName(std::move(clientName)),
      m_client(std::move(client)),
      m_serverStarts(m_client ? 1 : 0) {}

JackBackend::~JackBackend() = default;

QString JackBackend::noClientReason() const {
    return m_stalledOpen || m_stalledClient ? QString::fromLatin1(StalledReason)
                                            : QStringLiteral("no JACK server is running");
}

QString JackBackend::clientName() const {
    return m_client ? m_client->name() : m_clientName;
}

void JackBackend::stallCyclesForTesting(std::chrono::milliseconds busy, std::uint32_t everyCycles) {
    if (const auto client = liveClient()) {
        client->stallCycles(
            static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(busy).count()),
            everyCycles);
    }
}

std::shared_ptr<JackClient> JackBackend::liveClient() {
    if (m_client && m_client->unresponsive()) {
        if (!m_client->serverGone()) {
            m_stalledClient = m_client;
        }
        m_client.reset();  // let go of the stopped server before looking for a new one
    }
    // A server that has not answered yet is not asked again: nothing waits for it twice.
    if ((m_stalledOpen && !m_stalledOpen->stallEnded()) ||
        (m_stalledClient && !m_stalledClient->stallEnded())) {
        return nullptr;
    }
    m_stalledOpen.reset();
    m_stalledClient.reset();
    if (!m_client) {
        m_client = JackClient::open(m_clientName, &m_stalledOpen);
        if (m_client) {
            ++m_serverStarts;
        }
    }
    return m_client;
}

std::vector<MidiDevice> JackBackend::outputDevices() {
    return devices(false);
}

std::vector<MidiDevice> JackBackend::inputDevices() {
    return devices(true);
}

std::vector<MidiDevice> JackBackend::devices(bool sources) {
    const auto client = liveClient();
    if (!client) {
        return {};
    }
    // The ALSA sequencer's ports as a bridge shows them (PipeWire's JACK does): Midi Through is
    // marked, so that it comes after the real devices and is never taken for one.
    std::vector<MidiDevice> devices =
        SystemPortNames::listed(client->ports(sources), client->name(), m_namePrefix);
    devices.push_back(SystemPortNames::virtualDevice(sources, m_clientName, m_namePrefix));
    return devices;
}

std::unique_ptr<MidiOutputConnection> JackBackend::openOutput(const MidiDevice& device,
                                                              QString* error) {
    const auto client = liveClient();
    if (!client) {
        *error = noClientReason();
        return nullptr;
    }
    jack_port_t* port = registerPortFor(client.get(), device, false, error);
    if (!port) {
        return nullptr;
    }
    jack_ringbuffer_t* ring = jack_ringbuffer_create(RingSize);
    jack_ringbuffer_mlock(ring);
    auto connection = std::make_unique<JackOutputConnection>(client, port, ring);
    if (!connection->start(device.isVirtual ? QByteArray() : device.portName, error)) {
        return nullptr;
    }
    return connection;
}

std::unique_ptr<MidiOutputConnection> JackBackend::openSynthesizer(
    std::shared_ptr<SynthesizerEngine> engine, QString* error) {
    const auto client = liveClient();
    if (!client) {
        *error = QStringLiteral("no JACK server is running");
        return nullptr;
    }
    if (client->hasSynthesizer()) {
        *error = QStringLiteral("Velmoro's synthesizer already plays on JACK");
        return nullptr;
    }
    jack_port_t* left = client->registerAudioOutput(SynthLeftPortName, error);
    if (!left) {
        return nullptr;
    }
    jack_port_t* right = client->registerAudioOutput(SynthRightPortName, error);
    if (!right) {
        client->unregisterPort(left);
        return nullptr;
    }
    jack_ringbuffer_t* ring = jack_ringbuffer_create(RingSize);
    jack_ringbuffer_mlock(ring);
    auto connection =
        std::make_unique<JackSynthConnection>(client, std::move(engine), left, right, ring);
    connection->start();
    return connection;
}

std::unique_ptr<MidiInputConnection> JackBackend::openInput(const MidiDevice& device,
                                                            MidiInputSink* sink, QString* error) {
    const auto client = liveClient();
    if (!client) {
        *error = noClientReason();
        return nullptr;
    }
    jack_port_t* port = registerPortFor(client.get(), device, true, error);
    if (!port) {
        return nullptr;
    }
    auto connection = std::make_unique<JackInputConnection>(client, port, sink);
    if (!connection->start(device.isVirtual ? QByteArray() : device.portName, error)) {
        return nullptr;
    }
    return connection;
}
