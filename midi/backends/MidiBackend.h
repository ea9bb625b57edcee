#pragma once

#include "message/SystemExclusive.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

/// One device as a backend lists it.
struct MidiDevice {
    QString name;  ///< what the device lists show
    /// The backend's own name of the port, as the system's bytes (other programs choose their
    /// names, and not always in UTF-8); opening looks the port up again by exactly these.
    QByteArray portName;
    /// Opening makes a port of the program's own that other programs connect to; no real device.
    bool isVirtual = false;
    /// The ALSA sequencer's loop-back (Midi Through): it only passes messages on to whoever
    /// connected to it, so it makes no sound and is no real device either.
    bool isMidiThrough = false;
    /// A port of another running copy of the program: listed after the real devices and never
    /// chosen by itself, so that two copies do not play into each other unasked.
    bool isAnotherInstance = false;
};

class DeviceThru;

/// Receives what an open input device delivers. Called on the backend's own thread; every member
/// but failed() is safe to call from a real-time thread (no lock, no allocation, no wait). A port
/// that makes its sink shared lets a backend whose thread may reach it after the connection has
/// closed keep it (weak_from_this()); a sink that is not shared must outlive the connection.
class MidiInputSink : public std::enable_shared_from_this<MidiInputSink> {
public:
    virtual ~MidiInputSink() = default;
    /// The bytes of one arriving event as the device gave them, unchecked: the port judges them
    /// (InputEventKind). Returns the number the port gave it in its queue (1 for the first ever
    /// queued), or 0 when it was not queued.
    virtual std::uint64_t received(std::span<const std::uint8_t> bytes) noexcept = 0;
    /// As received(), for bytes the backend has already judged a whole system exclusive
    /// (InputEventKind::SystemExclusive) and did not pass on itself: thru sends it.
    virtual std::uint64_t receivedExclusive(std::span<const std::uint8_t> bytes) noexcept {
        return received(bytes);
    }
    /// A whole system exclusive arrived that is larger than the backend's output takes: it was
    /// dropped, and is counted with the malformed events (InputEventKind::ExclusiveTooLarge).
    virtual void exclusiveTooLarge() noexcept {}
    /// The backend itself lost this many messages before they reached received().
    virtual void lost(std::uint64_t count) noexcept = 0;
    /// The device stopped working (unplugged, its client quit, the server stopped). Not
    /// real-time safe: called from the window thread or a backend's notification thread.
    virtual void failed(const QString& reason) noexcept = 0;
    /// What a backend that passes messages on in its own thread asks of the port; nullptr for a
    /// sink that takes messages only. Asked once, as the input opens.
    virtual DeviceThru* deviceThru() noexcept { return nullptr; }
};

/// Told of what befalls an open output between sends.
class MidiOutputSink {
public:
    virtual ~MidiOutputSink() = default;
    /// Messages the output lost after taking them. Any thread, real-time safe.
    virtual void lost(std::uint64_t count) noexcept = 0;
    /// The device stopped working (its program quit, the server stopped): said at once, not at
    /// the next send. Not real-time safe: called from the window thread or a backend's
    /// notification thread.
    virtual void failed(const QString& reason) noexcept = 0;
};

/// An open output device.
class MidiOutputConnection {
public:
    virtual ~MidiOutputConnection() = default;
    /// Sends one well-formed short message at once; time is the port's Time field, kept with it.
    /// Returns false and sets *error when it could not.
    virtual bool send(std::span<const std::uint8_t> bytes, std::int16_t time, QString* error) = 0;
    /// The largest system exclusive (F0 and F7 counted) sendExclusive() takes now; 0 for an
    /// output that takes none.
    virtual std::size_t maxExclusiveSize() const { return 0; }
    /// Sends one whole system exclusive (F0, data bytes, F7) of at most maxExclusiveSize() bytes
    /// at once, in order with send(). Only thru sends these: the port's fields never hold one.
    /// Returns false and sets *error when it could not, as send() does.
    virtual bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) {
        (void)bytes;
        *error = QStringLiteral("it takes no system exclusive");
        return false;
    }
    /// Where the connection reports what befalls it between sends (messages it lost after
    /// send() took them, the device stopping); nullptr stops it.
    virtual void setSink(MidiOutputSink* sink) { (void)sink; }
};

/// An open input device; it delivers to its sink from opening until it is destroyed.
class MidiInputConnection {
public:
    virtual ~MidiInputConnection() = default;
    /// The backend's words for the server whose cycles the device is read in, as the report of
    /// missed cycles names it ("the JACK server"); empty for a device that has none.
    virtual QString clockName() const { return {}; }
};

/// A source of devices: one system MIDI API, the built-in synthesizer, or in-process loopback.
class MidiBackend {
public:
    virtual ~MidiBackend() = default;
    virtual std::vector<MidiDevice> outputDevices() = 0;
    virtual std::vector<MidiDevice> inputDevices() = 0;
    /// Opens the output that device.portName names. Returns nullptr and sets *error when it can't.
    virtual std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device,
                                                             QString* error) = 0;
    /// Opens the input that device.portName names and delivers to sink (which outlives it).
    virtual std::unique_ptr<MidiInputConnection> openInput(const MidiDevice& device,
                                                           MidiInputSink* sink, QString* error) = 0;
    /// How often the backend has found its server running anew (a server that stopped and
    /// came back, or one started later): a failure from before is no guide to what fails now.
    virtual std::uint64_t serverStarts() const { return 0; }
};
