#include "port/MidiInput.h"

#include "backends/MidiBackend.h"
#include "port/MidiPortErrors.h"

#include <algorithm>
#include <limits>
#include <utility>

MidiInput::MidiInput(std::shared_ptr<MidiDeviceRegistry> devices, std::size_t queueCapacity,
                     QObject* parent)
    : MidiPort(std::move(devices), Direction::Input, parent),
      m_sink(std::make_shared<InputSink>(queueCapacity)),
      m_ledger(m_sink->ledger()) {
    m_ledger.tellPort([this](MidiPortError code, const QString& text) { raise(code, text); },
                      [this] { m_sink->waker().wake(); });
    connect(&m_sink->waker(), &ThreadWaker::woken, this, &MidiInput::deliver);
}

MidiInput::~MidiInput() {
    m_sink->setReceiving(false);
    m_connection.reset();
    // A device's thread that still holds the sink counts on; nothing is said any more.
    m_ledger.tellPort({}, {});
}

bool MidiInput::carryOut(std::int16_t command) {
    switch (command) {
        case CommandDrop:
            m_sink->drop();
            return true;
        case CommandStart:
            start();
            return true;
        case CommandStop:
            m_sink->setReceiving(false);
            m_resumeEntry = {};
            return true;
        default:
            return false;
    }
}

QString MidiInput::DeviceName() {
    const auto* entry = selectedEntry();
    return entry ? entry->device.name : QString();
}

bool MidiInput::DeviceIsAnotherInstance() {
    const auto* entry = selectedEntry();
    return entry && entry->device.isAnotherInstance;
}

std::size_t MidiInput::waiting() const {
    return m_sink->queue() ? m_sink->queue()->size() : 0;
}

std::int16_t MidiInput::QueuedCount() const {
    return static_cast<std::int16_t>(
        std::min<std::size_t>(waiting(), std::numeric_limits<std::int16_t>::max()));
}

std::int16_t MidiInput::field(std::size_t index) const {
    if (waiting() == 0) {
        return 0;
    }
    return m_sink->queue()->front().bytes[index];
}

bool MidiInput::Routed() const {
    return waiting() > 0 && m_sink->queue()->front().routed;
}

bool MidiInput::IsExclusive() const {
    return waiting() > 0 && m_sink->queue()->frontExclusiveSize() > 0;
}

std::vector<std::uint8_t> MidiInput::Exclusive() const {
    if (!IsExclusive()) {
        return {};
    }
    std::vector<std::uint8_t> bytes(m_sink->queue()->frontExclusiveSize());
    m_sink->queue()->copyFrontExclusive(bytes);
    return bytes;
}

void MidiInput::open() {
    const auto* entry = deviceToOpen();
    const bool resuming = entry && !m_connection && m_resumeEntry.backend &&
                          entry->backend == m_resumeEntry.backend &&
                          entry->device.portName == m_resumeEntry.device.portName &&
                          entry->device.isVirtual == m_resumeEntry.device.isVirtual;
    m_resumeEntry = {};
    // An opened port receives nothing until Start, also when it was receiving before; but one
    // closed while receiving and opened again on the same device goes on from its first moment.
    m_sink->setReceiving(resuming);
    if (!entry) {
        return;
    }
    if (!m_sink->queue()) {
        raise(MidiPortError::OpenFailed,
              tr("Could not open the MIDI input \"%1\": there is no memory for its queue.")
                  .arg(entry->device.name));
        return;
    }
    m_connection.reset();
    // What the device tells while it opens is its own.
    m_ledger.opened(entry->device.name);
    QString error;
    auto connection = entry->backend->openInput(entry->device, m_sink.get(), &error);
    if (!connection) {
        m_sink->setReceiving(false);
        raise(MidiPortError::OpenFailed,
              tr("Could not open the MIDI input \"%1\": %2").arg(entry->device.name, error));
        return;
    }
    m_connection = std::move(connection);
    m_openEntry = *entry;
    m_ledger.setClock(m_connection->clockName());
    numberOpened();
}

void MidiInput::close() {
    // Messages already queued stay and are still delivered. The device lets go first: until it
    // has (a backend that keeps the port counts what reaches it from then on), what arrives is
    // still taken, not dropped without a word.
    const bool wasReceiving = m_sink->receiving();
    m_resumeEntry = wasReceiving && m_connection ? m_openEntry : MidiDeviceRegistry::Entry{};
    m_connection.reset();
    m_sink->setReceiving(false);
}

void MidiInput::start() {
    if (!m_connection) {
        raise(MidiPortError::StartFailed, tr("Cannot start receiving: no MIDI input is open."));
        return;
    }
    m_sink->setReceiving(true);
}

void MidiInput::deliver() {
    if (m_delivering) {
        // A handler waits in a nested event loop (a message box): the outer delivery goes on.
        m_deliverAgain = true;
        return;
    }
    const std::uint64_t takenBefore = m_sink->takenCount();
    m_delivering = true;
    if (waiting() > 0 || passedNotesWaiting()) {
        emit MessagesWaiting();
    }
    m_delivering = false;
    // A handler that took nothing is not called again until more arrives: re-posting for it
    // would only spin.
    const bool handlerTookSome = m_sink->takenCount() != takenBefore;
    const bool settled = waiting() == 0 || !handlerTookSome;

    if (settled) {
        report();  // once what came before has been passed on
    } else if (m_ledger.stallsDue(m_sink->takenCount())) {
        m_ledger.sayStalls();
    }

    // Messages left by a handler that took only part of them get a new notice.
    if (std::exchange(m_deliverAgain, false) || (waiting() > 0 && handlerTookSome)) {
        m_sink->waker().wake();
    }
}

void MidiInput::report() {
    m_ledger.sayFailure();
    m_ledger.sayInputLoss();
    m_ledger.sayStalls();
    m_ledger.sayMalformed();
}
