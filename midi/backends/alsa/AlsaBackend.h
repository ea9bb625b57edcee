#pragma once

#include "backends/MidiBackend.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class AlsaSequencer;

/// The MIDI ports of the ALSA sequencer, every one of them on one client of our own.
///
/// The client lists the system's ports and holds the ports the program opens: "in" and "out"
/// for the chosen devices (connected to them), "virtual input" and "virtual output" for other
/// programs to connect to, the same names on every run. Entries are named by the client's and
/// the port's names, never by their numbers, and opening looks the port up again by them. A
/// MIDI thread owns the events: it passes on by the thru rules what arrives while the output is
/// ours too, writes the window thread's sends, and learns from the sequencer's announcements
/// when a device's port or client goes.
class AlsaBackend : public MidiBackend {
public:
    /// A backend whose client is open on the system's sequencer; nullptr, quietly, without one.
    static std::shared_ptr<AlsaBackend> create(const QString& clientName);
    /// A backend that opens its client now if the system has a sequencer, and else looks for
    /// one again at every lookForSequencer(): a sequencer loaded later is found. Without one it
    /// lists nothing and opens nothing.
    static std::shared_ptr<AlsaBackend> createLookingForSequencer(const QString& clientName);
    /// Opens the client if it is not open yet and the system now has a sequencer; returns
    /// whether the client is open.
    bool lookForSequencer();
    ~AlsaBackend() override;
    AlsaBackend(const AlsaBackend&) = delete;
    AlsaBackend& operator=(const AlsaBackend&) = delete;

    std::vector<MidiDevice> outputDevices() override;
    std::vector<MidiDevice> inputDevices() override;
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device,
                                                     QString* error) override;
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice& device, MidiInputSink* sink,
                                                   QString* error) override;

    /// What device names start with ("ALSA: " when other APIs are listed too).
    void setNamePrefix(QString prefix) { m_namePrefix = std::move(prefix); }
    /// Ports ("Client:Port") another API lists already, through its bridge of the sequencer:
    /// left out of the lists, so that each device is listed once.
    void setShownElsewhere(QList<QByteArray> portNames) { m_shownElsewhere = std::move(portNames); }
    /// The sequencer's number of our client, as other programs address it; -1 while none is
    /// open.
    int clientId() const;
    std::uint64_t serverStarts() const override { return m_sequencerStarts; }

    /// A port's name: its client's name and its own, as the system's bytes, without numbers.
    static QByteArray portEntryName(const QByteArray& client, const QByteArray& port);

private:
    AlsaBackend(QString clientName, std::shared_ptr<AlsaSequencer> sequencer);
    std::vector<MidiDevice> devices(bool sources);

    const QString m_clientName;
    QString m_namePrefix;
    QList<QByteArray> m_shownElsewhere;
    std::shared_ptr<AlsaSequencer> m_sequencer;  // none until the system has a sequencer
    std::uint64_t m_sequencerStarts = 0;         // 1 once the client is open
};
