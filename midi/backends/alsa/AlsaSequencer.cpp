#include "AlsaSequencer.h"

#include "concurrency/RealTimeScheduling.h"
#include "devices/InstanceNames.h"

#include <QSet>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

// Events the MIDI thread handles before it lets the window thread change the routes.
constexpr int EventsPerTurn = 256;
constexpr std::size_t InputPool = 2000;
// How long after the last events the input is told again that none came (milliseconds): a
// screen frame and a little more.
constexpr int LastLookAfter = 20;
// How long the MIDI thread waits before it tries poll() again after it failed.
constexpr auto RetryAfter = std::chrono::milliseconds(10);

QString errorText(int code) {
    return QString::fromLocal8Bit(snd_strerror(code));
}

bool sameAddress(const snd_seq_addr_t& a, const snd_seq_addr_t& b) {
    return a.client == b.client && a.port == b.port;
}

}  // namespace

namespace {
// The first name of the copies' scheme that no other client of the sequencer has; the last one
// of the scheme when all are taken (two clients of one name still work).
QString nameOfOurOwn(snd_seq_t* handle, const QString& base) {
    QSet<QString> taken;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_client_info_set_client(client, -1);
    const int own = snd_seq_client_id(handle);
    while (snd_seq_query_next_client(handle, client) >= 0) {
        if (snd_seq_client_info_get_client(client) != own) {
            taken.insert(QString::fromUtf8(snd_seq_client_info_get_name(client)));
        }
    }
    const QString name =
        InstanceNames::firstFree(base, [&](const QString& n) { return taken.contains(n); });
    return name.isEmpty() ? InstanceNames::nth(base, InstanceNames::MostInstances) : name;
}
}  // namespace

std::shared_ptr<AlsaSequencer> AlsaSequencer::open(const QString& clientName) {
    // Without the sequencer device libasound would print its failure.
    if (::access("/dev/snd/seq", R_OK | W_OK) != 0) {
        return nullptr;
    }
    snd_seq_t* handle = nullptr;
    if (snd_seq_open(&handle, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
        return nullptr;
    }
    // A copy of the program that runs already has the name: this one takes the next of the
    // scheme, so that each is its own in every patchbay.
    const QString name = nameOfOurOwn(handle, clientName);
    snd_seq_set_client_name(handle, name.toUtf8().constData());
    // The kernel keeps this many events for us unread: the most it allows, so that a burst
    // waits there while the MIDI thread is held up rather than run over.
    snd_seq_set_client_pool_input(handle, InputPool);
    // Where the system announces ports and clients that start and end. Our own, and hidden:
    // no patchbay lists it, nothing else connects to it.
    snd_seq_port_info_t* announcements = nullptr;
    snd_seq_port_info_alloca(&announcements);
    snd_seq_port_info_set_name(announcements, "announcements");
    snd_seq_port_info_set_capability(announcements,
                                     SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
    snd_seq_port_info_set_type(announcements, SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_port_info_set_port(announcements, AnnouncementsPort);
    snd_seq_port_info_set_port_specified(announcements, 1);
    const int announcePort = snd_seq_create_port(handle, announcements) < 0
                                 ? -1
                                 : snd_seq_port_info_get_port(announcements);
    std::unique_ptr<Waker> waker;
    try {
        waker = std::make_unique<Waker>();
    } catch (const std::system_error&) {
    }
    if (announcePort < 0 || !waker ||
        snd_seq_connect_from(handle, announcePort, SND_SEQ_CLIENT_SYSTEM,
                             SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
        snd_seq_close(handle);
        return nullptr;
    }
    return std::shared_ptr<AlsaSequencer>(
        new AlsaSequencer(handle, announcePort, std::move(waker)));
}

AlsaSequencer::AlsaSequencer(snd_seq_t* handle, int announcePort, std::unique_ptr<Waker> waker)
    : m_handle(handle),
      m_clientId(snd_seq_client_id(handle)),
      m_announcePort(announcePort),
      m_waker(std::move(waker)) {
    m_ringExclusive.resize(DefaultMaxExclusiveSize);
    m_thread = std::thread([this] { run(); });
    // What arrives is passed on before the window thread draws what it shows.
    takeRealTimeScheduling(m_thread, "Velmoro MIDI");
}

AlsaSequencer::~AlsaSequencer() {
    m_stopping.store(true, std::memory_order_release);
    m_waker->wake();
    m_thread.join();
    snd_seq_close(m_handle);
}

QString AlsaSequencer::clientName() const {
    snd_seq_client_info_t* info = nullptr;
    snd_seq_client_info_alloca(&info);
    if (snd_seq_get_client_info(m_handle, info) < 0) {
        return {};
    }
    return QString::fromUtf8(snd_seq_client_info_get_name(info));
}

std::vector<AlsaSequencer::Port> AlsaSequencer::ports(bool sources) const {
    const unsigned int wanted = sources ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                        : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    std::vector<Port> found;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(m_handle, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        if (id == SND_SEQ_CLIENT_SYSTEM || id == m_clientId) {
            continue;  // the timer and the announcements; and our own ports
        }
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(m_handle, port) >= 0) {
            const unsigned int caps = snd_seq_port_info_get_capability(port);
            const unsigned int type = snd_seq_port_info_get_type(port);
            // Ports that carry MIDI, as other programs count them.
            const bool midi = (type & (SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH |
                                       SND_SEQ_PORT_TYPE_APPLICATION)) != 0;
            if (!midi || (caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) {
                continue;
            }
            found.push_back({QByteArray(snd_seq_client_info_get_name(client)),
                             QByteArray(snd_seq_port_info_get_name(port)),
                             *snd_seq_port_info_get_addr(port)});
        }
    }
    return found;
}

namespace {
// A port of ours under the number given (or any free one for number -1); the number made, or
// the sequencer's error as a negative number.
int createNumberedPort(snd_seq_t* handle, const char* name, unsigned int caps, int number) {
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_alloca(&info);
    snd_seq_port_info_set_name(info, name);
    snd_seq_port_info_set_capability(info, caps);
    snd_seq_port_info_set_type(info,
                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_port_info_set_midi_channels(info, 16);
    if (number >= 0) {
        snd_seq_port_info_set_port(info, number);
        snd_seq_port_info_set_port_specified(info, 1);
    }
    const int result = snd_seq_create_port(handle, info);
    return result < 0 ? result : snd_seq_port_info_get_port(info);
}
}  // namespace

int AlsaSequencer::createPort(const QByteArray& name, bool input, int number, QString* error) {
    // Other programs may connect to our ports too, as to any other.
    const unsigned int caps = input ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                                    : SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    const int port = createNumberedPort(m_handle, name.constData(), caps, number);
    if (port < 0) {
        *error = QStringLiteral("the ALSA sequencer refused a port: %1").arg(errorText(port));
    }
    return port;
}

void AlsaSequencer::deletePort(int port, bool input, std::optional<snd_seq_addr_t> except) {
    // Who sends to our input, or receives from our output.
    std::vector<snd_seq_addr_t> links;
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_addr_t root{};
    root.client = static_cast<unsigned char>(m_clientId);
    root.port = static_cast<unsigned char>(port);
    snd_seq_query_subscribe_set_root(query, &root);
    snd_seq_query_subscribe_set_type(query,
                                     input ? SND_SEQ_QUERY_SUBS_WRITE : SND_SEQ_QUERY_SUBS_READ);
    snd_seq_query_subscribe_set_index(query, 0);
    while (snd_seq_query_port_subscribers(m_handle, query) >= 0) {
        const snd_seq_addr_t other = *snd_seq_query_subscribe_get_addr(query);
        if (!except || !sameAddress(other, *except)) {
            links.push_back(other);
        }
        snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
    }
    if (links.empty()) {
        m_keptLinks.erase(port);
    } else {
        m_keptLinks[port] = std::move(links);
    }
    snd_seq_delete_simple_port(m_handle, port);
}

void AlsaSequencer::keepPort(int port, bool input, std::optional<snd_seq_addr_t> peer) {
    letGoKept(input);
    if (input) {
        std::lock_guard lock(m_routes);
        m_keptInput = port;
        m_arrivedWhileKept.store(0, std::memory_order_relaxed);
    }
    m_kept[input ? 1 : 0] = {port, peer};
}

int AlsaSequencer::takeKeptPort(int number, bool input, std::optional<snd_seq_addr_t>* peer) {
    Kept& kept = m_kept[input ? 1 : 0];
    if (kept.port < 0 || kept.port != number) {
        letGoKept(input);
        return -1;
    }
    *peer = kept.peer;
    const int port = kept.port;
    kept = {};
    // Counted until the input's own route is attached, which reads the same port.
    return port;
}

void AlsaSequencer::letGoKept(bool input) {
    Kept& kept = m_kept[input ? 1 : 0];
    if (kept.port < 0) {
        return;
    }
    if (input) {
        std::lock_guard lock(m_routes);
        m_keptInput = -1;
    }
    deletePort(kept.port, input, kept.peer);
    kept = {};
}

void AlsaSequencer::restoreLinks(int port, bool input) {
    const auto kept = m_keptLinks.find(port);
    if (kept == m_keptLinks.end()) {
        return;
    }
    const std::vector<snd_seq_addr_t> links = std::move(kept->second);
    m_keptLinks.erase(kept);
    for (const snd_seq_addr_t& other : links) {
        // One whose program has gone is refused: as if it had never been linked.
        input ? snd_seq_connect_from(m_handle, port, other.client, other.port)
              : snd_seq_connect_to(m_handle, port, other.client, other.port);
    }
}

bool AlsaSequencer::connect(int port, snd_seq_addr_t peer, bool input, QString* error) {
    const int result = input ? snd_seq_connect_from(m_handle, port, peer.client, peer.port)
                             : snd_seq_connect_to(m_handle, port, peer.client, peer.port);
    // Linked already: a kept port opened again on its device.
    if (result < 0 && result != -EBUSY) {
        *error =
            QStringLiteral("the ALSA sequencer refused the connection: %1").arg(errorText(result));
        return false;
    }
    return true;
}

void AlsaSequencer::disconnect(int port, snd_seq_addr_t peer, bool input) {
    if (input) {
        snd_seq_disconnect_from(m_handle, port, peer.client, peer.port);
    } else {
        snd_seq_disconnect_to(m_handle, port, peer.client, peer.port);
    }
}

bool AlsaSequencer::hasInput() const {
    std::lock_guard lock(m_routes);
    return m_input != nullptr;
}

bool AlsaSequencer::hasOutput() const {
    std::lock_guard lock(m_routes);
    return m_output != nullptr;
}

void AlsaSequencer::attachInput(AlsaInputRoute* route) {
    std::lock_guard lock(m_routes);
    m_input = route;
    if (m_keptInput == route->port) {
        m_keptInput = -1;  // the input reads its kept port again
    }
    m_codec.flush();  // a piece of the last input's exclusive is not this one's
    m_thru.follow(route->sink, route->thru);
}

void AlsaSequencer::detachInput() {
    std::lock_guard lock(m_routes);
    m_input = nullptr;
}

void AlsaSequencer::attachOutput(AlsaOutputRoute* route) {
    std::lock_guard lock(m_routes);
    m_output = route;
}

void AlsaSequencer::waitUntilSent(AlsaOutputRoute* route) {
    const auto deadline = std::chrono::steady_clock::now() + SendDrainBound;
    while (!route->ring->empty() && std::chrono::steady_clock::now() < deadline) {
        m_waker->wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The last one taken is written by the time the MIDI thread lets go of the routes.
    std::lock_guard lock(m_routes);
}

void AlsaSequencer::detachOutput() {
    std::lock_guard lock(m_routes);
    m_output = nullptr;
}

bool AlsaSequencer::send(AlsaOutputRoute* route, std::span<const std::uint8_t> bytes) {
    if (!route->ring->push(QueuedMessage::from(bytes))) {
        return false;
    }
    m_waker->wake();
    return true;
}

bool AlsaSequencer::sendExclusive(AlsaOutputRoute* route, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > DefaultMaxExclusiveSize ||
        !route->ring->pushExclusive(QueuedMessage::from(bytes.first(1)), bytes)) {
        return false;
    }
    m_waker->wake();
    return true;
}

void AlsaSequencer::run() {
    std::vector<pollfd> fds = pollDescriptors();
    // After events came, the input is told once more a little later that nothing more did:
    // it shows what was passed on at most once a screen frame, and the last of a burst then.
    int timeout = -1;
    while (!m_stopping.load(std::memory_order_acquire)) {
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno != EINTR) {
                waitFailed(errno);
            }
            continue;
        }
        m_waitFailing = false;
        if (ready == 0) {
            lookAgain();
            timeout = -1;
            continue;
        }
        if (fds[0].revents & POLLIN) {
            m_waker->clear();  // before the ring is read: a send after this wakes us again
        }
        if (readEvents()) {  // the window's sends first
            timeout = LastLookAfter;
        }
    }
}

// The wake pipe first, then the sequencer's own.
std::vector<pollfd> AlsaSequencer::pollDescriptors() const {
    const int count = snd_seq_poll_descriptors_count(m_handle, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    fds[0] = {m_waker->readDescriptor(), POLLIN, 0};
    snd_seq_poll_descriptors(m_handle, fds.data() + 1, static_cast<unsigned int>(count), POLLIN);
    return fds;
}

void AlsaSequencer::lookAgain() {
    std::lock_guard lock(m_routes);
    if (m_input) {
        m_thru.cycleEnded();
    }
}

// One lock a turn, and a turn ends when the kernel has no more: the next event wakes poll().
bool AlsaSequencer::readEvents() {
    bool any = false;
    while (!m_stopping.load(std::memory_order_acquire)) {
        std::lock_guard lock(m_routes);
        writeRing();
        int handled = 0;
        for (; handled < EventsPerTurn; ++handled) {
            snd_seq_event_t* event = nullptr;
            const int result = snd_seq_event_input(m_handle, &event);
            if (result == -ENOSPC) {
                overrun();
                continue;
            }
            if (result < 0 || !event) {
                if (result < 0 && result != -EAGAIN) {
                    readFailed(result);
                }
                break;  // -EAGAIN: nothing more has come
            }
            // What the window thread sent meanwhile was sent before this event was read: it
            // goes first.
            writeRing();
            handle(*event);
            any = true;
        }
        if (handled > 0 && m_input) {
            m_thru.cycleEnded();  // what this turn passed on is there to be shown
        }
        if (handled < EventsPerTurn) {
            break;
        }
    }
    return any;
}

// poll() itself failed (the system is short of memory): said once to the open ports, and tried
// again a little later, so that a passing failure does not end the thread for good.
void AlsaSequencer::waitFailed(int error) {
    if (!m_waitFailing) {
        m_waitFailing = true;
        const QString reason = QStringLiteral("the ALSA sequencer could not be waited on: %1")
                                   .arg(QString::fromLocal8Bit(std::strerror(error)));
        std::lock_guard lock(m_routes);
        if (m_input) {
            m_input->sink->failed(reason);
        }
        if (m_output) {
            if (MidiOutputSink* sink = m_output->sink.load(std::memory_order_acquire)) {
                sink->failed(reason);
            }
        }
    }
    std::this_thread::sleep_for(RetryAfter);
}

// Reading an event failed otherwise than with nothing to read or a full pool: what came may be
// lost. Said once for the input; the thread reads again at the next wake.
void AlsaSequencer::readFailed(int code) {
    if (m_input && !m_input->readFailureReported) {
        m_input->readFailureReported = true;
        m_input->sink->failed(
            QStringLiteral("the ALSA sequencer could not be read: %1").arg(errorText(code)));
    }
}

// The kernel's queue for our client ran over while we did not read: it refused what came
// then (its senders were told) and has now dropped what it held, a full pool of events. It
// keeps no count of them, so the pool's size is the count.
void AlsaSequencer::overrun() {
    snd_seq_client_pool_t* pool = nullptr;
    snd_seq_client_pool_alloca(&pool);
    std::uint64_t lost = 1;
    if (snd_seq_get_client_pool(m_handle, pool) >= 0) {
        lost = std::max<std::uint64_t>(snd_seq_client_pool_get_input_pool(pool), 1);
    }
    if (m_input) {
        m_input->sink->lost(lost);
    }
}

void AlsaSequencer::handle(const snd_seq_event_t& event) {
    if (event.dest.port == m_announcePort) {
        announced(event);
        return;
    }
    if (!m_input || event.dest.port != m_input->port) {
        if (event.dest.port == m_keptInput) {
            m_arrivedWhileKept.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    for (AlsaEventCodec::Bytes bytes : m_codec.decode(event)) {
        passOn(bytes);
    }
}

void AlsaSequencer::announced(const snd_seq_event_t& event) {
    if (event.type != SND_SEQ_EVENT_PORT_EXIT && event.type != SND_SEQ_EVENT_CLIENT_EXIT) {
        return;
    }
    const snd_seq_addr_t gone = event.data.addr;
    const bool clientQuit = event.type == SND_SEQ_EVENT_CLIENT_EXIT;
    const auto isGone = [&](const std::optional<snd_seq_addr_t>& peer) {
        return peer && (clientQuit ? peer->client == gone.client : sameAddress(*peer, gone));
    };
    const QString reason = clientQuit
                               ? QStringLiteral(
                                     "its ALSA sequencer client quit (the device was unplugged, "
                                     "or the program that had it quit)")
                               : QStringLiteral(
                                     "its ALSA sequencer port is gone (the device was unplugged, "
                                     "or the program that had it closed it)");
    if (m_input && !m_input->goneReported && isGone(m_input->peer)) {
        m_input->goneReported = true;
        // A system exclusive it had begun will not end now.
        for (AlsaEventCodec::Bytes bytes : m_codec.flush()) {
            m_input->sink->received(bytes);
        }
        m_input->sink->failed(reason);
    }
    if (m_output && !m_output->gone.load(std::memory_order_relaxed) && isGone(m_output->peer)) {
        m_output->gone.store(true, std::memory_order_release);
        // Said at once, not only when the window next sends to it.
        if (MidiOutputSink* sink = m_output->sink.load(std::memory_order_acquire)) {
            sink->failed(reason);
        }
    }
}

// Every event of the input goes to the input port's queue; when the output is ours too, what
// the thru rules pass also goes out here, at once (ThruCore).
void AlsaSequencer::passOn(AlsaEventCodec::Bytes bytes) {
    if (m_thru.releaseHold()) {
        writeRing();  // what the window sent for the messages held for goes first
    }
    m_thru.arrived({bytes, 0}, m_output ? this : nullptr);
}

// What the output refuses is counted lost: the window could not send it either.
bool AlsaSequencer::write(std::uint32_t, std::span<const std::uint8_t> bytes) noexcept {
    if (!writeEvent(bytes)) {
        outputLost(1);
    }
    return true;
}

bool AlsaSequencer::writeExclusive(std::uint32_t frame,
                                   std::span<const std::uint8_t> bytes) noexcept {
    return write(frame, bytes);
}

void AlsaSequencer::writeRing() {
    if (!m_output) {
        return;
    }
    MessageRing& ring = *m_output->ring;
    std::uint64_t refused = 0;
    while (!ring.empty()) {
        AlsaEventCodec::Bytes bytes = ring.front().wire();
        if (const std::size_t size = ring.frontExclusiveSize()) {
            // Room for the largest was made as the thread began: nothing is allocated.
            bytes = AlsaEventCodec::Bytes(m_ringExclusive).first(size);
            ring.copyFrontExclusive(std::span(m_ringExclusive).first(size));
        }
        if (!writeEvent(bytes)) {
            ++refused;
        }
        ring.pop();
    }
    outputLost(refused);
}

// Straight to whoever is connected to the port, bypassing every queue. The kernel refuses what
// its pool has no room for (a receiver that does not read): never waited for.
bool AlsaSequencer::writeEvent(AlsaEventCodec::Bytes bytes) {
    snd_seq_event_t event;
    if (!AlsaEventCodec::encode(bytes, &event)) {
        return true;  // nothing that goes on the wire; checked before it came here
    }
    event.source.port = static_cast<unsigned char>(m_output->port);
    event.dest.client = SND_SEQ_ADDRESS_SUBSCRIBERS;
    event.dest.port = SND_SEQ_ADDRESS_UNKNOWN;
    event.queue = SND_SEQ_QUEUE_DIRECT;
    return snd_seq_event_output_direct(m_handle, &event) >= 0;
}

void AlsaSequencer::outputLost(std::uint64_t count) {
    if (count == 0 || !m_output) {
        return;
    }
    if (MidiOutputSink* sink = m_output->sink.load(std::memory_order_acquire)) {
        sink->lost(count);
    }
}
