#include "RtMidiBackend.h"

#include "ShortMessage.h"
#include "SystemPortNames.h"

#include <unistd.h>

#include <mutex>

namespace {

// RtMidi reports through this callback instead of printing or throwing once it is set.
void keepError(RtMidiError::Type type, const std::string& text, void* userData) {
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) {
        return;
    }
    auto* error = static_cast<QString*>(userData);
    if (error->isEmpty()) {
        *error = QString::fromStdString(text);
    }
}

QString apiLabel(RtMidi::Api api) {
    switch (api) {
        case RtMidi::LINUX_ALSA:
            return QStringLiteral("ALSA");
        case RtMidi::UNIX_JACK:
            return QStringLiteral("JACK");
        default:
            return QString::fromStdString(RtMidi::getApiDisplayName(api));
    }
}

class RtMidiOutputConnection : public MidiOutputConnection {
public:
    RtMidiOutputConnection(std::unique_ptr<RtMidiOut> port, std::unique_ptr<QString> error)
        : m_port(std::move(port)), m_error(std::move(error)) {}
    ~RtMidiOutputConnection() override { m_port->closePort(); }

    bool send(std::span<const std::uint8_t> bytes, std::int16_t, QString* error) override {
        m_error->clear();
        m_port->sendMessage(bytes.data(), bytes.size());
        if (m_error->isEmpty()) {
            return true;
        }
        *error = *m_error;
        return false;
    }

private:
    std::unique_ptr<RtMidiOut> m_port;
    std::unique_ptr<QString> m_error;
};

class RtMidiInputConnection : public MidiInputConnection {
public:
    RtMidiInputConnection(std::unique_ptr<RtMidiIn> port, std::unique_ptr<QString> error)
        : m_port(std::move(port)), m_error(std::move(error)) {}
    ~RtMidiInputConnection() override {
        m_port->cancelCallback();
        m_port->closePort();
    }

private:
    std::unique_ptr<RtMidiIn> m_port;
    std::unique_ptr<QString> m_error;
};

void deliver(double, std::vector<unsigned char>* message, void* userData) {
    if (message->empty() || shortMessageLength(message->front()) != message->size()) {
        return;  // system exclusive and anything malformed stay out
    }
    static_cast<MidiInputSink*>(userData)->received(*message, false);
}

// What other programs see of our virtual ports, after the client name ("Velmoro:virtual output").
const QString VirtualOutputPort = QStringLiteral("virtual output");
const QString VirtualInputPort = QStringLiteral("virtual input");

bool hasVirtualPorts(RtMidi::Api api) {
    return api == RtMidi::LINUX_ALSA || api == RtMidi::MACOSX_CORE;
}

// The ports an RtMidi lister of the given kind sees, through a client of its own.
template <typename Lister>
QStringList portNames(RtMidi::Api api, const QString& clientName) {
    QString error;
    Lister lister(api, clientName.toStdString());
    lister.setErrorCallback(keepError, &error);
    QStringList names;
    const unsigned int count = lister.getPortCount();
    for (unsigned int i = 0; i < count; ++i) {
        names << QString::fromStdString(lister.getPortName(i));
    }
    return names;
}

int findPort(RtMidi& port, const QString& portName) {
    const unsigned int count = port.getPortCount();
    for (unsigned int i = 0; i < count; ++i) {
        if (QString::fromStdString(port.getPortName(i)) == portName) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

bool RtMidiBackend::apiStarts(RtMidi::Api api) {
    if (api == RtMidi::LINUX_ALSA) {
        // Without the sequencer device ALSA would only print its failure.
        return ::access("/dev/snd/seq", R_OK | W_OK) == 0;
    }
    // JACK has a backend of its own, on one client for every port.
    return api != RtMidi::UNIX_JACK && api != RtMidi::RTMIDI_DUMMY && api != RtMidi::UNSPECIFIED;
}

std::vector<RtMidi::Api> RtMidiBackend::availableApis() {
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    std::vector<RtMidi::Api> working;
    for (RtMidi::Api api : compiled) {
        if (apiStarts(api)) {
            working.push_back(api);
        }
    }
    return working;
}

QString RtMidiBackend::apiName(RtMidi::Api api) { return apiLabel(api); }

RtMidiBackend::RtMidiBackend(RtMidi::Api api, QString clientName, QString namePrefix)
    : m_api(api),
      m_clientName(std::move(clientName)),
      m_namePrefix(std::move(namePrefix)) {}

RtMidiBackend::~RtMidiBackend() = default;

std::vector<MidiDevice> RtMidiBackend::listed(const QStringList& portNames) const {
    return SystemPortNames::listed(portNames, m_clientName, m_namePrefix);
}

std::vector<MidiDevice> RtMidiBackend::outputDevices() { return devices(false); }

std::vector<MidiDevice> RtMidiBackend::inputDevices() { return devices(true); }

std::vector<MidiDevice> RtMidiBackend::devices(bool sources) {
    try {
        std::vector<MidiDevice> devices = listed(sources ? portNames<RtMidiIn>(m_api, m_clientName)
                                                         : portNames<RtMidiOut>(m_api, m_clientName));
        if (hasVirtualPorts(m_api)) {
            const QString kind = sources ? QStringLiteral("input") : QStringLiteral("output");
            devices.push_back({m_namePrefix +
                                   QStringLiteral("%1 virtual %2 (other programs connect here)")
                                       .arg(m_clientName, kind),
                               sources ? VirtualInputPort : VirtualOutputPort, true});
        }
        return devices;
    } catch (const RtMidiError&) {
        return {};
    }
}

std::unique_ptr<MidiOutputConnection> RtMidiBackend::openOutput(const MidiDevice& device,
                                                                QString* error) {
    try {
        auto keptError = std::make_unique<QString>();
        auto port = std::make_unique<RtMidiOut>(m_api, m_clientName.toStdString());
        port->setErrorCallback(keepError, keptError.get());
        if (device.isVirtual) {
            port->openVirtualPort(VirtualOutputPort.toStdString());
        } else {
            const int index = findPort(*port, device.portName);
            if (index < 0) {
                *error = QStringLiteral("it is no longer there");
                return nullptr;
            }
            port->openPort(static_cast<unsigned int>(index), "out");
        }
        if (!keptError->isEmpty() || (!device.isVirtual && !port->isPortOpen())) {
            *error = keptError->isEmpty() ? QStringLiteral("the system refused it") : *keptError;
            return nullptr;
        }
        return std::make_unique<RtMidiOutputConnection>(std::move(port), std::move(keptError));
    } catch (const RtMidiError& failure) {
        *error = QString::fromStdString(failure.getMessage());
        return nullptr;
    }
}

std::unique_ptr<MidiInputConnection> RtMidiBackend::openInput(const MidiDevice& device,
                                                              MidiInputSink* sink, QString* error) {
    try {
        auto keptError = std::make_unique<QString>();
        auto port = std::make_unique<RtMidiIn>(m_api, m_clientName.toStdString());
        port->setErrorCallback(keepError, keptError.get());
        const int index = device.isVirtual ? 0 : findPort(*port, device.portName);
        if (index < 0) {
            *error = QStringLiteral("it is no longer there");
            return nullptr;
        }
        // Timing clock and active sensing pass; system exclusive is no short message.
        port->ignoreTypes(true, false, false);
        port->setCallback(deliver, sink);
        if (device.isVirtual) {
            port->openVirtualPort(VirtualInputPort.toStdString());
        } else {
            port->openPort(static_cast<unsigned int>(index), "in");
        }
        if (!keptError->isEmpty() || (!device.isVirtual && !port->isPortOpen())) {
            *error = keptError->isEmpty() ? QStringLiteral("the system refused it") : *keptError;
            return nullptr;
        }
        return std::make_unique<RtMidiInputConnection>(std::move(port), std::move(keptError));
    } catch (const RtMidiError& failure) {
        *error = QString::fromStdString(failure.getMessage());
        return nullptr;
    }
}
