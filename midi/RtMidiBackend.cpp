#include "RtMidiBackend.h"

#include "JackSession.h"
#include "ShortMessage.h"
#include "SystemPortNames.h"

#include <jack/jack.h>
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

// The JACK client inside an RtMidi object whose server stopped cannot be closed safely (libjack
// crashes once another client failed to open since): the object is let go, unclosed, with the
// error text its callback writes to. A few hundred bytes, once per server that went away.
template <typename Port>
void abandon(std::unique_ptr<Port> port, std::unique_ptr<QString> error) {
    (void)port.release();
    (void)error.release();
}

class RtMidiOutputConnection : public MidiOutputConnection {
public:
    RtMidiOutputConnection(std::unique_ptr<RtMidiOut> port, std::unique_ptr<QString> error,
                           std::unique_ptr<JackSession::Watch> watch)
        : m_port(std::move(port)), m_error(std::move(error)), m_watch(std::move(watch)) {}
    ~RtMidiOutputConnection() override {
        if (m_watch && m_watch->serverStopped()) {
            abandon(std::move(m_port), std::move(m_error));
        } else {
            m_port->closePort();
        }
    }

    bool send(const std::uint8_t* bytes, std::size_t size, std::int16_t, QString* error) override {
        if (m_watch) {
            // RtMidi would take the message without a word and it would go nowhere.
            if (QString gone = m_watch->failure(); !gone.isEmpty()) {
                *error = gone;
                return false;
            }
        }
        m_error->clear();
        m_port->sendMessage(bytes, size);
        if (m_error->isEmpty()) {
            return true;
        }
        *error = *m_error;
        return false;
    }

private:
    std::unique_ptr<RtMidiOut> m_port;
    std::unique_ptr<QString> m_error;
    std::unique_ptr<JackSession::Watch> m_watch;
};

class RtMidiInputConnection : public MidiInputConnection {
public:
    RtMidiInputConnection(std::unique_ptr<RtMidiIn> port, std::unique_ptr<QString> error,
                          std::unique_ptr<JackSession::Watch> watch)
        : m_port(std::move(port)), m_error(std::move(error)), m_watch(std::move(watch)) {}
    ~RtMidiInputConnection() override {
        if (m_watch && m_watch->serverStopped()) {
            abandon(std::move(m_port), std::move(m_error));
            return;
        }
        m_watch.reset();  // no failure reports once closing has begun
        m_port->cancelCallback();
        m_port->closePort();
    }

private:
    std::unique_ptr<RtMidiIn> m_port;
    std::unique_ptr<QString> m_error;
    std::unique_ptr<JackSession::Watch> m_watch;
};

void deliver(double, std::vector<unsigned char>* message, void* userData) {
    if (message->empty() || shortMessageLength(message->front()) != message->size()) {
        return;  // system exclusive and anything malformed stay out
    }
    static_cast<MidiInputSink*>(userData)->received(message->data(), message->size());
}

// What other programs see of our virtual ports, after the client name ("Velmoro:virtual output").
const QString VirtualOutputPort = QStringLiteral("virtual output");
const QString VirtualInputPort = QStringLiteral("virtual input");

bool hasVirtualPorts(RtMidi::Api api) {
    return api == RtMidi::LINUX_ALSA || api == RtMidi::UNIX_JACK || api == RtMidi::MACOSX_CORE;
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
    if (api == RtMidi::UNIX_JACK) {
        return JackSession::open(QStringLiteral("velmoro-probe")) != nullptr;
    }
    return api != RtMidi::RTMIDI_DUMMY && api != RtMidi::UNSPECIFIED;
}

std::vector<std::shared_ptr<RtMidiBackend>> RtMidiBackend::createAvailable(
    const QString& clientName) {
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    struct Working {
        RtMidi::Api api;
        std::shared_ptr<JackSession> session;
    };
    std::vector<Working> working;
    for (RtMidi::Api api : compiled) {
        if (api == RtMidi::UNIX_JACK) {
            // The session that finds the server stays on: it lists and watches from now on.
            if (auto session = JackSession::open(clientName)) {
                working.push_back({api, std::move(session)});
            }
        } else if (apiStarts(api)) {
            working.push_back({api, nullptr});
        }
    }
    std::vector<std::shared_ptr<RtMidiBackend>> backends;
    for (Working& entry : working) {
        const QString prefix =
            working.size() > 1 ? apiLabel(entry.api) + QStringLiteral(": ") : QString();
        backends.push_back(std::make_shared<RtMidiBackend>(entry.api, clientName, prefix,
                                                           std::move(entry.session)));
    }
    return backends;
}

RtMidiBackend::RtMidiBackend(RtMidi::Api api, QString clientName, QString namePrefix,
                             std::shared_ptr<JackSession> session)
    : m_api(api),
      m_clientName(std::move(clientName)),
      m_namePrefix(std::move(namePrefix)),
      m_session(std::move(session)) {}

RtMidiBackend::~RtMidiBackend() = default;

std::shared_ptr<JackSession> RtMidiBackend::jackSession() {
    if (m_api != RtMidi::UNIX_JACK) {
        return nullptr;
    }
    if (m_session && m_session->serverStopped()) {
        m_session.reset();  // let go of the dead server before trying a new one
    }
    if (!m_session) {
        // A server that stopped may have been started again since.
        m_session = JackSession::open(m_clientName);
    }
    return m_session;
}

std::vector<MidiDevice> RtMidiBackend::listed(const QStringList& portNames) const {
    return SystemPortNames::listed(portNames, m_clientName, m_namePrefix);
}

std::vector<MidiDevice> RtMidiBackend::outputDevices() { return devices(false); }

std::vector<MidiDevice> RtMidiBackend::inputDevices() { return devices(true); }

std::vector<MidiDevice> RtMidiBackend::devices(bool sources) {
    try {
        std::vector<MidiDevice> devices;
        if (m_api == RtMidi::UNIX_JACK) {
            // Listing through the session spares a client of its own each time.
            const auto session = jackSession();
            if (!session) {
                return {};
            }
            devices = listed(session->midiPorts(sources));
        } else {
            devices = listed(sources ? portNames<RtMidiIn>(m_api, m_clientName)
                                     : portNames<RtMidiOut>(m_api, m_clientName));
        }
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
        // An output learns of a vanished peer at its next send.
        std::unique_ptr<JackSession::Watch> watch;
        if (const auto session = jackSession()) {
            watch = session->watch(device.isVirtual ? QString() : device.portName,
                                   [](const QString&) {});
        }
        return std::make_unique<RtMidiOutputConnection>(std::move(port), std::move(keptError),
                                                        std::move(watch));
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
        // Our own virtual port has no peer to lose; only the server stopping matters for it.
        std::unique_ptr<JackSession::Watch> watch;
        if (const auto session = jackSession()) {
            watch = session->watch(device.isVirtual ? QString() : device.portName,
                                   [sink](const QString& reason) { sink->failed(reason); });
        }
        return std::make_unique<RtMidiInputConnection>(std::move(port), std::move(keptError),
                                                       std::move(watch));
    } catch (const RtMidiError& failure) {
        *error = QString::fromStdString(failure.getMessage());
        return nullptr;
    }
}
