#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/// One device as a backend lists it.
struct MidiDevice {
    QString name;      ///< what the device lists show
    QString portName;  ///< the backend's own name of the port; opening looks it up again by it
    /// Opening makes a port of the program's own that other programs connect to; no real device.
    bool isVirtual = false;
};

/// Receives what an open input device delivers. Called on the backend's own thread.
class MidiInputSink {
public:
    virtual ~MidiInputSink() = default;
    /// The bytes of one arriving event as the device gave them, unchecked: the port judges them
    /// (InputEventKind). bytes may be null when size is 0.
    virtual void received(const std::uint8_t* bytes, std::size_t size) noexcept = 0;
    /// The backend itself lost this many messages before they reached received().
    virtual void lost(std::uint64_t count) noexcept = 0;
    /// The device stopped working (unplugged, its client quit, the server stopped).
    virtual void failed(const QString& reason) noexcept = 0;
};

/// An open output device.
class MidiOutputConnection {
public:
    virtual ~MidiOutputConnection() = default;
    /// Sends one well-formed short message at once; time is the port's Time field, kept with it.
    /// Returns false and sets *error when it could not.
    virtual bool send(const std::uint8_t* bytes, std::size_t size, std::int16_t time,
                      QString* error) = 0;
};

/// An open input device; it delivers to its sink from opening until it is destroyed.
class MidiInputConnection {
public:
    virtual ~MidiInputConnection() = default;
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
};
