#include "port/MidiOutput.h"

#include "message/ShortMessage.h"
#include "port/MidiPortErrors.h"

#include <mutex>
#include <utility>

class MidiOutput::LossSink : public MidiOutputLossSink {
public:
    explicit LossSink(MidiOutput* port) : m_port(port) {}
    void lost(std::uint64_t count) noexcept override {
        m_port->m_lost.fetch_add(count, std::memory_order_relaxed);
        m_port->m_lossWaker.wake();
    }

    void failed(const QString& reason) noexcept override {
        {
            std::lock_guard lock(m_port->m_failureMutex);
            if (!m_port->m_failure.isEmpty()) {
                return;
            }
            m_port->m_failure = reason.isEmpty() ? QStringLiteral("the device went away") : reason;
        }
        m_port->m_lossWaker.wake();
    }

private:
    MidiOutput* m_port;
};

MidiOutput::MidiOutput(std::shared_ptr<MidiDeviceRegistry> devices, QObject* parent)
    : MidiPort(std::move(devices), Direction::Output, parent),
      m_lossSink(std::make_unique<LossSink>(this)) {
    m_lossTimer.setSingleShot(true);
    m_lossTimer.setInterval(QuietAfterLoss);
    connect(&m_lossWaker, &ThreadWaker::woken, this, &MidiOutput::lossNoticed);
    connect(&m_lossTimer, &QTimer::timeout, this, &MidiOutput::checkLoss);
}

MidiOutput::~MidiOutput() {
    m_connection.reset();  // no loss reports from the device after this
}

bool MidiOutput::carryOut(std::int16_t command) {
    if (command != CommandSend) {
        return false;
    }
    send();
    return true;
}

void MidiOutput::setData1(const QString& text) {
    m_data1 = wholeNumberFromText(text);
}
void MidiOutput::setData2(const QString& text) {
    m_data2 = wholeNumberFromText(text);
}
void MidiOutput::setTime(const QString& text) {
    m_time = wholeNumberFromText(text);
}

std::int16_t MidiOutput::DeviceCount() {
    const std::int16_t count = listDevices();
    m_defaultEntry = devices().defaultOutput();
    m_defaultLooked = true;
    return count;
}

const MidiDeviceRegistry::Entry* MidiOutput::selectedEntry() {
    if (DeviceIndex() != DefaultDevice) {
        return listedEntry();
    }
    if (!m_defaultLooked) {
        m_defaultEntry = devices().defaultOutput();
        m_defaultLooked = true;
    }
    return m_defaultEntry.backend ? &m_defaultEntry : nullptr;
}

QString MidiOutput::DeviceName() {
    const auto* entry = selectedEntry();
    return entry ? entry->device.name : QString();
}

bool MidiOutput::DeviceIsReal() {
    const auto* entry = selectedEntry();
    return entry && DeviceIndex() != DefaultDevice && !entry->device.isVirtual &&
           !entry->device.isMidiThrough;
}

void MidiOutput::open() {
    const auto* entry = deviceToOpen();
    if (!entry) {
        return;
    }
    // Opening an open port switches it: the old device goes first so both are never held.
    m_connection.reset();
    settleLoss();
    QString error;
    auto connection = entry->backend->openOutput(entry->device, &error);
    if (!connection) {
        raise(MidiPortError::OpenFailed,
              tr("Could not open the MIDI output \"%1\": %2").arg(entry->device.name, error));
        return;
    }
    {
        std::lock_guard lock(m_failureMutex);
        m_failure.clear();
    }
    m_connection = std::move(connection);
    m_openName = entry->device.name;
    m_sendFailureReported = false;
    numberOpened();
    m_connection->setLossSink(m_lossSink.get());
}

void MidiOutput::close() {
    // Closing a port that is not open is harmless.
    m_connection.reset();
}

void MidiOutput::send() {
    const WireBytes wire = wireBytes(m_status, m_data1, m_data2);
    if (wire.size == 0) {
        raise(MidiPortError::NotSent,
              tr("Not sent: %1 is not the status byte of a short MIDI message.").arg(m_status));
        return;
    }
    if (!m_connection) {
        return;  // nothing is open to send to
    }
    QString error;
    if (!m_connection->send({wire.bytes.data(), wire.size}, m_time, &error)) {
        reportFailure(error);
    }
}

bool MidiOutput::sendExclusive(std::span<const std::uint8_t> bytes) {
    if (!m_connection) {
        return true;  // nothing is open to send to
    }
    if (bytes.size() > m_connection->maxExclusiveSize()) {
        return false;
    }
    QString error;
    if (!m_connection->sendExclusive(bytes, &error)) {
        reportFailure(error);
    }
    return true;
}

void MidiOutput::reportFailure(const QString& reason) {
    // One report per opened device, not one per message, whether the device said it went or a
    // send found it gone.
    if (m_sendFailureReported) {
        return;
    }
    m_sendFailureReported = true;
    raise(MidiPortError::DeviceFailed,
          tr("The MIDI output \"%1\" stopped working: %2").arg(m_openName, reason));
}

void MidiOutput::lossNoticed() {
    QString failure;
    {
        std::lock_guard lock(m_failureMutex);
        failure = std::exchange(m_failure, QString());
    }
    if (!failure.isEmpty() && m_connection) {
        reportFailure(failure);
    }
    if (!m_lossTimer.isActive()) {
        m_lostChecked = m_lost.load(std::memory_order_relaxed);
        m_lossTimer.start();
    }
}

void MidiOutput::checkLoss() {
    const std::uint64_t lost = m_lost.load(std::memory_order_relaxed);
    if (lost != m_lostChecked) {
        m_lostChecked = lost;  // the burst goes on: its total is known when it is over
        m_lossTimer.start();
        return;
    }
    reportLoss(lost);
}

void MidiOutput::settleLoss() {
    // A device let go of loses nothing more, so its burst is over: what it lost, closing
    // included, is said under its own name now, and the next device starts from none lost.
    m_lossTimer.stop();
    const std::uint64_t lost = m_lost.load(std::memory_order_relaxed);
    m_lostChecked = lost;
    reportLoss(lost);
}

void MidiOutput::reportLoss(std::uint64_t lost) {
    const std::uint64_t count = lost - m_lostReported;
    m_lostReported = lost;
    if (count == 0) {
        return;
    }
    const QString messages = count == 1 ? tr("1 MIDI message") : tr("%1 MIDI messages").arg(count);
    raise(MidiPortError::OutputOverflow,
          tr("%1 could not be sent to \"%2\": more came at once than it takes in. "
             "They were lost.")
              .arg(messages, m_openName));
}
