#pragma once

#include "MidiBackend.h"

#include <rtmidi/RtMidi.h>

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class JackSession;

/// The devices of one system MIDI API (ALSA sequencer, JACK, CoreMIDI, WinMM) through RtMidi.
/// On JACK one client of our own (a JackSession) lists the ports and watches the open devices, so
/// that a program quitting or the server stopping is reported once (RtMidi itself stays silent
/// and the port just goes quiet).
class RtMidiBackend : public MidiBackend {
public:
    /// A backend for each compiled API that starts on this machine; one that cannot start (no
    /// ALSA sequencer device, no JACK server) is skipped without a word. When more than one
    /// starts, device names carry the API in front ("JACK: ...").
    static std::vector<std::shared_ptr<RtMidiBackend>> createAvailable(const QString& clientName);

    /// session: for JACK, the session that found the server running; opened anew when absent.
    RtMidiBackend(RtMidi::Api api, QString clientName, QString namePrefix,
                  std::shared_ptr<JackSession> session = nullptr);
    ~RtMidiBackend() override;

    RtMidi::Api api() const { return m_api; }

    std::vector<MidiDevice> outputDevices() override;
    std::vector<MidiDevice> inputDevices() override;
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device,
                                                     QString* error) override;
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice& device, MidiInputSink* sink,
                                                   QString* error) override;

    /// Whether this API can be used here now; quiet.
    static bool apiStarts(RtMidi::Api api);

private:
    /// The devices that send to us (sources) or that we send to, our virtual port's entry last.
    std::vector<MidiDevice> devices(bool sources);
    std::vector<MidiDevice> listed(const QStringList& portNames) const;
    std::shared_ptr<JackSession> jackSession();

    const RtMidi::Api m_api;
    const QString m_clientName;
    const QString m_namePrefix;
    std::shared_ptr<JackSession> m_session;
};
