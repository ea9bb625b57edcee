#pragma once

#include "backends/MidiBackend.h"

#include <rtmidi/RtMidi.h>

#include <QString>

#include <functional>
#include <memory>
#include <vector>

/// The devices of one of other systems' MIDI APIs (CoreMIDI, WinMM) through RtMidi. The ALSA
/// sequencer and JACK have backends of their own (AlsaBackend, JackBackend); RtMidi's are only
/// used where a test asks for one.
class RtMidiBackend : public MidiBackend {
public:
    /// The compiled APIs, ALSA and JACK aside, that start on this machine.
    static std::vector<RtMidi::Api> availableApis();
    /// The API's short name ("CoreMIDI"), put in front of device names when several APIs are
    /// listed.
    static QString apiName(RtMidi::Api api);

    RtMidiBackend(RtMidi::Api api, QString clientName, QString namePrefix);
    ~RtMidiBackend() override;
    RtMidi::Api api() const { return m_api; }

    std::vector<MidiDevice> outputDevices() override;
    std::vector<MidiDevice> inputDevices() override;
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device,
                                                     QString* error) override;
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice& device, MidiInputSink* sink,
                                                   QString* error) override;

    /// What device names start with, as for the constructor's namePrefix.
    void setNamePrefix(QString prefix) { m_namePrefix = std::move(prefix); }

private:
    /// The devices that send to us (sources) or that we send to, our virtual port's entry last.
    std::vector<MidiDevice> devices(bool sources);

    const RtMidi::Api m_api;
    const QString m_clientName;
    QString m_namePrefix;
};
