#pragma once

#include "AlsaEventCodec.h"
#include "backends/MidiBackend.h"
#include "concurrency/MessageRing.h"
#include "concurrency/Waker.h"
#include "thru/ThruCore.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

/// What the MIDI thread needs of an open input.
struct AlsaInputRoute {
    int port = -1;                       // ours
    std::optional<snd_seq_addr_t> peer;  // the device's port; none for our virtual input
    MidiInputSink* sink = nullptr;
    DeviceThru* thru = nullptr;        // the sink's, when it passes messages on in the MIDI thread
    bool goneReported = false;         // the MIDI thread's
    bool readFailureReported = false;  // likewise
};

/// What the MIDI thread needs of an open output.
struct AlsaOutputRoute {
    /// Room for 16,384 short messages, far more than a hand or a handler sends, and for four of
    /// the largest system exclusive messages; nullptr when the memory cannot be had.
    static std::unique_ptr<MessageRing> createRing() {
        return MessageRing::create(std::size_t{1} << 14, 4 * DefaultMaxExclusiveSize);
    }

    int port = -1;
    std::optional<snd_seq_addr_t> peer;
    std::unique_ptr<MessageRing> ring;  // the window thread's sends
    std::atomic<MidiOutputSink*> sink{nullptr};
    std::atomic<bool> gone{false};  // set by the MIDI thread when the device's port went
};

/// One ALSA sequencer client and the MIDI thread that owns its events.
///
/// The window thread lists the system's ports and makes, connects and removes ours (requests to
/// the kernel that need no event); the MIDI thread alone reads and writes events. It waits in
/// poll() on the sequencer's descriptors and a wake pipe; it reads what arrives at our input and
/// at the announce port (ports and clients that start and end), passes on by the thru rules what
/// arrives while the output is ours too, and writes the window thread's sends, which reach it
/// through a ring, so that one thread writes and the wire keeps the order of arrival.
class AlsaSequencer : private ThruOutput {
public:
    struct Port {
        QByteArray client;
        QByteArray name;
        snd_seq_addr_t address{};
    };

    static constexpr std::chrono::milliseconds SendDrainBound{500};

    /// A client named clientName on the system's sequencer; nullptr, quietly, without one.
    static std::shared_ptr<AlsaSequencer> open(const QString& clientName);
    ~AlsaSequencer() override;
    AlsaSequencer(const AlsaSequencer&) = delete;
    AlsaSequencer& operator=(const AlsaSequencer&) = delete;

    int clientId() const { return m_clientId; }
    QString clientName() const;
    /// Ports of other clients that send (sources) or receive, the system's own left out.
    std::vector<Port> ports(bool sources) const;

    /// Where the announcements port sits: out of the way of the ports other programs link to,
    /// which take the first numbers.
    static constexpr int AnnouncementsPort = 100;

    /// A port of ours that receives (input) or sends, under the number given, so that it has the
    /// same address on every run whatever was opened first; -1 with *error set when it cannot be
    /// made.
    int createPort(const QByteArray& name, bool input, int number, QString* error);
    /// Deletes one of our ports. The links other programs made to it (every one but except,
    /// the device's own) are kept by the port's number and made again by restoreLinks() when
    /// the port is made anew: a patchbay's links outlive a change of device.
    void deletePort(int port, bool input, std::optional<snd_seq_addr_t> except = std::nullopt);
    /// Makes again the links kept for the port's number whose other end is still there.
    void restoreLinks(int port, bool input);
    /// Keeps one of our ports once its connection has closed, linked as it is (to the device,
    /// peer, and by other programs), until a port of that direction opens next: a port opened
    /// again at once under the same number keeps every link. Counts what arrives at a kept
    /// input. Call once the route is detached.
    void keepPort(int port, bool input, std::optional<snd_seq_addr_t> peer);
    /// The port kept for that direction if it has that number, with *peer the device it was
    /// linked to; else -1, and a kept port of another number is deleted (its links remembered).
    int takeKeptPort(int number, bool input, std::optional<snd_seq_addr_t>* peer);
    /// What arrived at the kept input since it was kept.
    std::uint64_t takeArrivedWhileKept() {
        return m_arrivedWhileKept.exchange(0, std::memory_order_acq_rel);
    }
    /// Subscribes our port to the peer's (input) or the peer's to ours.
    bool connect(int port, snd_seq_addr_t peer, bool input, QString* error);
    void disconnect(int port, snd_seq_addr_t peer, bool input);

    bool hasInput() const;
    bool hasOutput() const;
    /// Routes take effect at once; detaching returns once the MIDI thread no longer uses them.
    void attachInput(AlsaInputRoute* route);
    void detachInput();
    void attachOutput(AlsaOutputRoute* route);
    /// Waits, at most SendDrainBound, until the MIDI thread has written what the output's ring
    /// holds: the releases sent just before an output closes still go out.
    void waitUntilSent(AlsaOutputRoute* route);
    void detachOutput();

    /// Window thread: the output's message goes out from the MIDI thread at once. False when
    /// the ring is full (nothing is waited for).
    bool send(AlsaOutputRoute* route, std::span<const std::uint8_t> bytes);
    /// As send(), for one whole system exclusive of at most DefaultMaxExclusiveSize bytes.
    bool sendExclusive(AlsaOutputRoute* route, std::span<const std::uint8_t> bytes);

private:
    AlsaSequencer(snd_seq_t* handle, int announcePort, std::unique_ptr<Waker> waker);
    void run();  // the MIDI thread
    std::vector<pollfd> pollDescriptors() const;
    /// Tells the input, a little after the last events, that no more came.
    void lookAgain();
    /// Writes the window thread's sends, then reads what came; returns whether any event came.
    bool readEvents();
    void handle(const snd_seq_event_t& event);
    void announced(const snd_seq_event_t& event);
    void passOn(AlsaEventCodec::Bytes bytes);
    void writeRing();
    bool writeEvent(AlsaEventCodec::Bytes bytes);
    // Where thru passes on in the MIDI thread: the output's port, at once.
    bool write(std::uint32_t frame, std::span<const std::uint8_t> bytes) noexcept override;
    bool writeExclusive(std::uint32_t frame, std::span<const std::uint8_t> bytes) noexcept override;
    std::size_t maxExclusiveSize() const noexcept override { return DefaultMaxExclusiveSize; }
    void outputLost(std::uint64_t count);
    void overrun();
    void waitFailed(int error);
    void readFailed(int code);

    snd_seq_t* const m_handle;
    const int m_clientId;
    const int m_announcePort;
    const std::unique_ptr<Waker> m_waker;  // the window thread's sends, and stopping
    std::atomic<bool> m_stopping{false};

    // Held by the MIDI thread while it works, and by the window thread to change routes.
    // The window thread's: other programs' links to our ports that went, by our port's number.
    std::map<int, std::vector<snd_seq_addr_t>> m_keptLinks;
    struct Kept {
        int port = -1;
        std::optional<snd_seq_addr_t> peer;
    };
    std::array<Kept, 2> m_kept{};  // [0] output, [1] input
    int m_keptInput = -1;          // guarded by m_routes: the MIDI thread counts what comes there
    std::atomic<std::uint64_t> m_arrivedWhileKept{0};
    void letGoKept(bool input);

    mutable std::mutex m_routes;
    AlsaInputRoute* m_input = nullptr;
    AlsaOutputRoute* m_output = nullptr;

    // The MIDI thread's own.
    AlsaEventCodec m_codec;
    ThruCore m_thru;
    bool m_waitFailing = false;                 // poll() failed, and that was said
    std::vector<std::uint8_t> m_ringExclusive;  // one taken from the ring, room reserved

    std::thread m_thread;
};
