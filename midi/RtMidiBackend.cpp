#include "RtMidiBackend.h"

#include "JackSession.h"

#include <jack/jack.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <mutex>
#include <string_view>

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
// error record its callback writes to, once per server that went away.
template <typename Port>
void abandon(std::unique_ptr<Port> port, std::unique_ptr<RtMidiErrors> errors) {
#if defined(__SANITIZE_ADDRESS__)
    // Deliberate, so LeakSanitizer is told to keep quiet about these two objects and what they
    // hold; any other leak is still reported.
    __lsan_ignore_object(port.get());
    __lsan_ignore_object(errors.get());
#endif
    (void)port.release();
    (void)errors.release();
}

class RtMidiOutputConnection : public MidiOutputConnection {
public:
    RtMidiOutputConnection(std::unique_ptr<RtMidiOut> port, std::unique_ptr<RtMidiErrors> error,
                           std::unique_ptr<JackSession::Watch> watch)
        : m_port(std::move(port)), m_error(std::move(error)), m_watch(std::move(watch)) {}
    ~RtMidiOutputConnection() override {
        if (m_watch && m_watch->serverStopped()) {
            abandon(std::move(m_port), std::move(m_error));
        } else {
            m_port.reset();  // before the error record its callback writes to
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
        m_error->text.clear();
        m_port->sendMessage(bytes, size);
        if (m_error->text.isEmpty()) {
            return true;
        }
        *error = m_error->text;
        return false;
    }

private:
    std::unique_ptr<RtMidiOut> m_port;
    std::unique_ptr<RtMidiErrors> m_error;
    std::unique_ptr<JackSession::Watch> m_watch;
};

class RtMidiInputConnection : public MidiInputConnection {
public:
    RtMidiInputConnection(std::unique_ptr<RtMidiIn> port, std::unique_ptr<RtMidiErrors> error,
                          std::unique_ptr<JackSession::Watch> watch)
        : m_port(std::move(port)), m_error(std::move(error)), m_watch(std::move(watch)) {}
    ~RtMidiInputConnection() override {
        if (m_watch && m_watch->serverStopped()) {
            abandon(std::move(m_port), std::move(m_error));
            return;
        }
        m_watch.reset();  // no failure reports once closing has begun
        // RtMidi's own destructor closes the port and stops the device thread; the callback
        // stays set until then, so nothing is queued inside RtMidi for nobody (its queue would
        // overflow and print), and the sink already ignores what still arrives. The port goes
        // before the error record its callback writes to.
        m_port.reset();
    }

private:
    std::unique_ptr<RtMidiIn> m_port;
    std::unique_ptr<RtMidiErrors> m_error;
    std::unique_ptr<JackSession::Watch> m_watch;
};

// The bytes go on as they came: the input port judges every event by the same rule.
void deliver(double, std::vector<unsigned char>* message, void* userData) {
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
    RtMidiErrors errors;
    Lister lister(api, clientName.toStdString());
    lister.setErrorCallback(keepError, &errors);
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
      // Our own clients: JACK makes a taken client name unique with a "-NN" suffix.
      m_ownPort(QStringLiteral("^%1(-\\d+)?:").arg(QRegularExpression::escape(m_clientName))),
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

bool RtMidiBackend::isOwnPort(const QString& portName) const {
    return m_ownPort.match(portName).hasMatch();
}

std::vector<MidiDevice> RtMidiBackend::listed(const QStringList& portNames) const {
    std::vector<MidiDevice> devices;
    for (const QString& portName : portNames) {
        if (portName.isEmpty() || isOwnPort(portName)) {
            continue;  // choosing our own port would loop the output into the input
        }
        devices.push_back({m_namePrefix + portName, portName});
    }
    return devices;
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
        if (m_api == RtMidi::UNIX_JACK && !jackSession()) {
            // RtMidi's JACK output would try anyway, and leak a buffer with every try.
            *error = QStringLiteral("the JACK server is not running");
            return nullptr;
        }
        auto keptError = std::make_unique<RtMidiErrors>();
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
        if (!keptError->text.isEmpty() || (!device.isVirtual && !port->isPortOpen())) {
            *error = keptError->text.isEmpty() ? QStringLiteral("the system refused it")
                                               : keptError->text;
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
        if (m_api == RtMidi::UNIX_JACK && !jackSession()) {
            *error = QStringLiteral("the JACK server is not running");
            return nullptr;
        }
        auto keptError = std::make_unique<RtMidiErrors>();
        auto port = std::make_unique<RtMidiIn>(m_api, m_clientName.toStdString());
        port->setErrorCallback(keepError, keptError.get());
        const int index = device.isVirtual ? 0 : findPort(*port, device.portName);
        if (index < 0) {
            *error = QStringLiteral("it is no longer there");
            return nullptr;
        }
        // Timing clock and active sensing pass. System exclusive is no short message: RtMidi
        // drops it itself, so that a long or unfinished one holds no memory.
        port->ignoreTypes(true, false, false);
        port->setCallback(deliver, sink);
        keptError->sink = sink;  // before the device thread starts
        if (device.isVirtual) {
            port->openVirtualPort(VirtualInputPort.toStdString());
        } else {
            port->openPort(static_cast<unsigned int>(index), "in");
        }
        if (!keptError->text.isEmpty() || (!device.isVirtual && !port->isPortOpen())) {
            *error = keptError->text.isEmpty() ? QStringLiteral("the system refused it")
                                               : keptError->text;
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
