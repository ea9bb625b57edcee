#pragma once

#include "backends/MidiBackend.h"
#include "synth/SynthesizerHost.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class PipeWireClient;

/// The MIDI ports of PipeWire's graph, every one of them on one node of our own.
///
/// The node (a filter) holds the ports the program opens: "in" and "out" for the chosen devices
/// (linked to them), "virtual input" and "virtual output" for other programs to link to. Devices
/// are the graph's MIDI ports, named as PipeWire's tools name them ("node:port", no object ids),
/// looked up again by that name as they open and watched through the registry. When both the
/// input and the output are open here, the process callback passes on what arrives by the thru
/// rules in the same quantum, at the same offset. MIDI travels as bytes ("8 bit raw midi") before
/// PipeWire 1.4 and as UMP from 1.4 on, as the running library and the peer's port say.
///
/// The built-in synthesizer plays in the same node: its sound goes out of "synth left" and
/// "synth right" (linked to the default sink), rendered by the process callback with what thru
/// passes to it and what the window sends, each at its offset, in the quantum it came.
class PipeWireBackend : public MidiBackend, public SynthesizerHost {
public:
    /// A backend whose node is made when it is first needed and that looks for a server again at
    /// every listing while none runs.
    static std::shared_ptr<PipeWireBackend> createLookingForServer(const QString& nodeName);
    ~PipeWireBackend() override;
    PipeWireBackend(const PipeWireBackend&) = delete;
    PipeWireBackend& operator=(const PipeWireBackend&) = delete;

    std::vector<MidiDevice> outputDevices() override;
    std::vector<MidiDevice> inputDevices() override;
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device,
                                                     QString* error) override;
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice& device, MidiInputSink* sink,
                                                   QString* error) override;
    std::unique_ptr<MidiOutputConnection> openSynthesizer(std::shared_ptr<SynthesizerEngine> engine,
                                                          QString* error) override;
    std::uint64_t serverStarts() const override { return m_serverStarts; }

    /// What device names start with ("PipeWire: " when other APIs are listed too).
    void setNamePrefix(QString prefix) { m_namePrefix = std::move(prefix); }
    /// Whether a server runs, making the node on it when there is none yet.
    bool lookForServer() { return liveClient() != nullptr; }
    /// This copy's node name ("Velmoro", or "Velmoro (2)"... beside other copies); empty
    /// without a server.
    QString nodeName();
    /// The ALSA sequencer's ports ("Client:Port") that PipeWire's bridge shows in the graph;
    /// empty without a server.
    QList<QByteArray> bridgedAlsaPorts();

private:
    explicit PipeWireBackend(QString nodeName);
    std::shared_ptr<PipeWireClient> liveClient();
    std::vector<MidiDevice> devices(bool sources);

    const QString m_nodeName;
    QString m_namePrefix;
    std::shared_ptr<PipeWireClient> m_client;
    std::uint64_t m_serverStarts = 0;
};
