#include "RtMidiBackend.h"

#include "devices/SystemPortNames.h"

#include <mutex>
#include <string_view>
#include <type_traits>

namespace {

// What RtMidi reports about one of its objects, through the error callback it calls instead of
// printing or throwing once the callback is set.
struct RtMidiErrors {
    QString text;                   // the first error, or a warning that a message was lost
    MidiInputSink* sink = nullptr;  // an input's: counts the messages RtMidi lost on its way
};

// Most warnings are about opening and listing ("a valid connection already exists"); these say
// that a message went missing.
bool meansLostMessage(std::string_view text) {
    return text.find("queue limit") != std::string_view::npos ||
           text.find("overrun") != std::string_view::npos ||
           text.find("sendMessage") != std::string_view::npos;
}

void keepError(RtMidiError::Type type, const std::string& text, void* userData) {
    auto* errors = static_cast<RtMidiErrors*>(userData);
    const bool warning = type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING;
    if (warning && !meansLostMessage(text)) {
        return;
    }
    if (warning && errors->sink) {
        errors->sink->lost(1);  // reported with the input's other losses
        return;
    }
    if (errors->text.isEmpty()) {
        errors->text = QString::fromStdString(text);
    }
}

// What the program knows of each of RtMidi's APIs, in one place.
struct ApiFacts {
    const char* name = nullptr;  // the name users know it by; null: RtMidi's display name
    bool offered = true;         // listed through this backend
    bool virtualPorts = false;   // it makes ports of ours that other programs connect to
};

ApiFacts factsOf(RtMidi::Api api) {
    switch (api) {
        // The ALSA sequencer and JACK have backends of their own, each on one client for every
        // port.
        case RtMidi::LINUX_ALSA:
            return {"ALSA", false, true};
        case RtMidi::UNIX_JACK:
            return {"JACK", false, false};
        case RtMidi::MACOSX_CORE:
            return {nullptr, true, true};
        case RtMidi::RTMIDI_DUMMY:
        case RtMidi::UNSPECIFIED:
            return {nullptr, false, false};
        default:
            return {};
    }
}

class RtMidiOutputConnection : public MidiOutputConnection {
public:
    RtMidiOutputConnection(std::unique_ptr<RtMidiOut> port, std::unique_ptr<RtMidiErrors> error)
        : m_port(std::move(port)), m_error(std::move(error)) {}
    ~RtMidiOutputConnection() override {
        m_port.reset();  // before the error record its callback writes to
    }

    bool send(std::span<const std::uint8_t> bytes, std::int16_t, QString* error) override {
        m_error->text.clear();
        m_port->sendMessage(bytes.data(), bytes.size());
        if (m_error->text.isEmpty()) {
            return true;
        }
        *error = m_error->text;
        return false;
    }
    std::size_t maxExclusiveSize() const override { return DefaultMaxExclusiveSize; }
    // RtMidi sends a whole system exclusive the way it sends a short message.
    bool sendExclusive(std::span<const std::uint8_t> bytes, QString* error) override {
        return send(bytes, 0, error);
    }

private:
    std::unique_ptr<RtMidiOut> m_port;
    std::unique_ptr<RtMidiErrors> m_error;
};

class RtMidiInputConnection : public MidiInputConnection {
public:
    RtMidiInputConnection(std::unique_ptr<RtMidiIn> port, std::unique_ptr<RtMidiErrors> error)
        : m_port(std::move(port)), m_error(std::move(error)) {}
    ~RtMidiInputConnection() override {
        // RtMidi's own destructor closes the port and stops the device thread; the callback
        // stays set until then, so nothing is queued inside RtMidi for nobody (its queue would
        // overflow and print), and the sink already ignores what still arrives. The port goes
        // before the error record its callback writes to.
        m_port.reset();
    }

private:
    std::unique_ptr<RtMidiIn> m_port;
    std::unique_ptr<RtMidiErrors> m_error;
};

// The bytes go on as they came: the input port judges every event by the same rule.
void deliver(double, std::vector<unsigned char>* message, void* userData) {
    static_cast<MidiInputSink*>(userData)->received(*message);
}

// The ports an RtMidi lister of the given kind sees, through a client of its own.
template <typename Lister>
QList<QByteArray> portNames(RtMidi::Api api, const QString& clientName) {
    RtMidiErrors errors;
    Lister lister(api, clientName.toStdString());
    lister.setErrorCallback(keepError, &errors);
    QList<QByteArray> names;
    const unsigned int count = lister.getPortCount();
    for (unsigned int i = 0; i < count; ++i) {
        names << QByteArray::fromStdString(lister.getPortName(i));
    }
    return names;
}

int findPort(RtMidi& port, const QByteArray& portName) {
    const unsigned int count = port.getPortCount();
    for (unsigned int i = 0; i < count; ++i) {
        if (QByteArray::fromStdString(port.getPortName(i)) == portName) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Whether opening failed: RtMidi reported an error, or left a real port closed without one.
bool openFailed(const RtMidiErrors& errors, const MidiDevice& device, const RtMidi& port,
                QString* error) {
    if (errors.text.isEmpty() && (device.isVirtual || port.isPortOpen())) {
        return false;
    }
    *error = errors.text.isEmpty() ? QStringLiteral("the system refused it") : errors.text;
    return true;
}

// Opens device through a port of its own: a virtual port by its name, a real one by the name it
// was listed by, wherever it stands in the list now. prepare(port, errors) runs just before the
// port opens.
template <typename Connection, typename Port, typename Prepare>
std::unique_ptr<Connection> openConnection(RtMidi::Api api, const QString& clientName,
                                           const MidiDevice& device, QString* error,
                                           Prepare prepare) {
    try {
        auto keptError = std::make_unique<RtMidiErrors>();
        auto port = std::make_unique<Port>(api, clientName.toStdString());
        port->setErrorCallback(keepError, keptError.get());
        const int index = device.isVirtual ? 0 : findPort(*port, device.portName);
        if (index < 0) {
            *error = QStringLiteral("it is no longer there");
            return nullptr;
        }
        prepare(*port, *keptError);
        if (device.isVirtual) {
            port->openVirtualPort(device.portName.toStdString());
        } else {
            port->openPort(static_cast<unsigned int>(index),
                           std::is_same_v<Port, RtMidiIn> ? "in" : "out");
        }
        if (openFailed(*keptError, device, *port, error)) {
            return nullptr;
        }
        return std::make_unique<Connection>(std::move(port), std::move(keptError));
    } catch (const RtMidiError& failure) {
        *error = QString::fromStdString(failure.getMessage());
        return nullptr;
    }
}

}  // namespace

std::vector<RtMidi::Api> RtMidiBackend::availableApis() {
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    std::vector<RtMidi::Api> working;
    for (RtMidi::Api api : compiled) {
        if (factsOf(api).offered) {
            working.push_back(api);
        }
    }
    return working;
}

QString RtMidiBackend::apiName(RtMidi::Api api) {
    const char* name = factsOf(api).name;
    return name ? QString::fromLatin1(name)
                : QString::fromStdString(RtMidi::getApiDisplayName(api));
}

RtMidiBackend::RtMidiBackend(RtMidi::Api api, QString clientName, QString namePrefix)
    : m_api(api), m_clientName(std::move(clientName)), m_namePrefix(std::move(namePrefix)) {}

RtMidiBackend::~RtMidiBackend() = default;

std::vector<MidiDevice> RtMidiBackend::outputDevices() {
    return devices(false);
}

std::vector<MidiDevice> RtMidiBackend::inputDevices() {
    return devices(true);
}

std::vector<MidiDevice> RtMidiBackend::devices(bool sources) {
    try {
        std::vector<MidiDevice> devices =
            SystemPortNames::listed(sources ? portNames<RtMidiIn>(m_api, m_clientName)
                                            : portNames<RtMidiOut>(m_api, m_clientName),
                                    m_clientName, m_clientName, m_namePrefix);
        if (factsOf(m_api).virtualPorts) {
            devices.push_back(SystemPortNames::virtualDevice(sources, m_clientName, m_namePrefix));
        }
        return devices;
    } catch (const RtMidiError&) {
        return {};
    }
}

std::unique_ptr<MidiOutputConnection> RtMidiBackend::openOutput(const MidiDevice& device,
                                                                QString* error) {
    return openConnection<RtMidiOutputConnection, RtMidiOut>(m_api, m_clientName, device, error,
                                                             [](RtMidiOut&, RtMidiErrors&) {});
}

std::unique_ptr<MidiInputConnection> RtMidiBackend::openInput(const MidiDevice& device,
                                                              MidiInputSink* sink, QString* error) {
    return openConnection<RtMidiInputConnection, RtMidiIn>(
        m_api, m_clientName, device, error, [sink](RtMidiIn& port, RtMidiErrors& errors) {
            // System exclusive, timing clock and active sensing all pass; RtMidi joins the parts
            // of a system exclusive into one message.
            port.ignoreTypes(false, false, false);
            port.setCallback(deliver, sink);
            errors.sink = sink;  // before the device thread starts
        });
}
