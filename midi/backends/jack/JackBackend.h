#pragma once

#include "backends/MidiBackend.h"
#include "synth/SynthesizerHost.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class BoundedRequests;
class JackClient;

/// The MIDI ports of a JACK server, every one of them on one client of our own.
///
/// The client lists the server's ports and holds the ports the program opens: "in" and "out"
/// for the chosen devices (connected to them), "virtual input" and "virtual output" for other
/// programs to connect to. The names stay the same from run to run, so a patchbay that saved its
/// connections finds them again. When both the input and the output are open here, the process
/// callback passes on what arrives by the thru rules in the same cycle, at the same frame; sends
/// from the window thread reach it through a lock-free ring buffer. JACK's callbacks only set
/// flags and wake the window thread, which makes the reports.
///
/// The built-in synthesizer plays in the same client: its sound goes out of "synth left" and
/// "synth right" (connected to the system's playback), rendered by the process callback with
/// what thru passes to it and what the window sends, each at its frame, in the cycle it came.
class JackBackend : public MidiBackend, public SynthesizerHost {
public:
    /// A backend whose client is open on the running server; nullptr, quietly, when none runs.
    static std::shared_ptr<JackBackend> create(const QString& clientName);
    /// A backend whose client is opened when it is first needed and that looks for a server
    /// again at every listing while none runs (each look fails at once without a server).
    static std::shared_ptr<JackBackend> createLookingForServer(const QString& clientName);
    ~JackBackend() override;
    JackBackend(const JackBackend&) = delete;
    JackBackend& operator=(const JackBackend&) = delete;

    std::vector<MidiDevice> outputDevices() override;
    std::vector<MidiDevice> inputDevices() override;
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device,
                                                     QString* error) override;
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice& device, MidiInputSink* sink,
                                                   QString* error) override;
    std::unique_ptr<MidiOutputConnection> openSynthesizer(std::shared_ptr<SynthesizerEngine> engine,
                                                          QString* error) override;
    /// "jack" while the server counts as stalled: FluidSynth's driver would open a client of
    /// its own there, and wait.
    QString driverBarred(const std::string& driver) const override;

    /// Whether the libjack the program runs with is PipeWire's (under pw-jack, or where it
    /// stands in for JACK's): then its server is PipeWire's graph. Asks no server.
    static bool libraryIsPipeWire();
    /// Full names of the server's MIDI ports that send (sources) or receive; empty without a
    /// server.
    QList<QByteArray> portNames(bool sources);
    /// The ALSA sequencer's ports ("client:port") that PipeWire's bridge shows on the server, by
    /// the ports' aliases; empty without a server or such a bridge.
    QList<QByteArray> bridgedAlsaPorts();
    /// What device names start with ("JACK: " when other APIs are listed too).
    void setNamePrefix(QString prefix) { m_namePrefix = std::move(prefix); }
    /// The name the server gave the client (the requested one unless another program has it).
    QString clientName() const;
    /// Whether a server runs, opening a client on it when there is none yet.
    bool lookForServer() { return liveClient() != nullptr; }
    /// Whether the server counts as stalled: a request or an opening outlasted its bound and has
    /// not ended since. Asks no server.
    bool stalled() const;
    std::uint64_t serverStarts() const override { return m_serverStarts; }

private:
    JackBackend(QString clientName, std::shared_ptr<JackClient> client);
    /// The client of the running server: the one in hand, or a new one when its server stopped
    /// (a server started again since is found this way). nullptr without a server.
    std::shared_ptr<JackClient> liveClient();
    std::vector<MidiDevice> devices(bool sources);
    /// Why there is no client: no server runs, or the one that runs does not answer.
    QString noClientReason() const;
    /// Whether an opening or a request that outlasted its bound still waits for the server.
    bool awaitingAnswer() const;

    const QString m_clientName;
    QString m_namePrefix;
    std::shared_ptr<JackClient> m_client;
    std::uint64_t m_serverStarts = 0;
    // An opening the server did not answer in time: no other is tried until it has ended.
    std::unique_ptr<BoundedRequests> m_stalledOpen;
    // A client whose server did not answer a request in time, likewise.
    std::shared_ptr<JackClient> m_stalledClient;
};
