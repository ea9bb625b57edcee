/*
 * Carries out the commands of the output port: setCommand() opens, closes or sends with the device
 * index and fields set before it. Device lookups use the listing kept from the last DeviceCount(),
 * so an index keeps its meaning until the next one. Failures come out as ErrorRaised, not as
 * return values. Losses take a longer way: the sink adds to an atomic counter and wakes the port,
 * where a single-shot timer holds the report back until the count has stayed still for a whole
 * interval.
 */
#include "MidiOutput.h"

#include "MidiPortErrors.h"
#include "ShortMessage.h"

#include <QMetaMethod>

#include <algorithm>
#include <limits>

class MidiOutput::LossSink : public MidiOutputLossSink {
public:
    explicit LossSink(MidiOutput* port) : m_port(port) {}
    void lost(std::uint64_t count) noexcept override {
        // The count goes up before the wake, so that the check it leads to already finds these
        // losses.
        m_port->m_lost.fetch_add(count, std::memory_order_relaxed);
        m_port->m_lossWaker.wake();
    }

private:
    MidiOutput* m_port;
};

MidiOutput::MidiOutput(std::shared_ptr<MidiDeviceRegistry> devices, QObject* parent)
    : QObject(parent), m_devices(std::move(devices)), m_lossSink(std::make_unique<LossSink>(this)) {
    m_lossTimer.setSingleShot(true);
    m_lossTimer.setInterval(QuietAfterLoss);
    connect(&m_lossWaker, &ThreadWaker::woken, this, &MidiOutput::lossNoticed);
    connect(&m_lossTimer, &QTimer::timeout, this, &MidiOutput::checkLoss);
}

MidiOutput::~MidiOutput() {
    // The connection was given a plain pointer to m_lossSink, so it must go while the sink, the
    // counter and the waker still exist.
    m_connection.reset();  // no loss reports from the device after this
}

// Qt calls these with its connection lock held: the lookup waits for the next command.
void MidiOutput::connectNotify(const QMetaMethod&) {
    m_traceLookedUp.store(false, std::memory_order_relaxed);
}

void MidiOutput::disconnectNotify(const QMetaMethod&) {
    m_traceLookedUp.store(false, std::memory_order_relaxed);
}

bool MidiOutput::traceCommands() {
    // The flag is set before the lookup, not after: a connect or disconnect that comes during the
    // lookup clears it again, and the next command looks anew.
    if (!m_traceLookedUp.exchange(true, std::memory_order_relaxed)) {
        m_traceCommands = isSignalConnected(QMetaMethod::fromSignal(&MidiOutput::CommandWritten));
    }
    return m_traceCommands;
}

void MidiOutput::setCommand(std::int16_t command) {
    m_command = command;
    // The trace goes out before the command runs, so it precedes any error the command raises.
    if (traceCommands()) {
        emit CommandWritten(command, m_deviceIndex);
    }
    switch (command) {
        case CommandSend:
            send();
            break;
        case CommandOpen:
            open();
            break;
        case CommandClose:
            close();
            break;
        default:
            emit ErrorRaised(MidiPortError::UnknownCommand,
                             tr("The MIDI output has no command %1.").arg(command));
            break;
    }
}

void MidiOutput::setData1(const QString& text) { m_data1 = wholeNumberFromText(text); }
void MidiOutput::setData2(const QString& text) { m_data2 = wholeNumberFromText(text); }
void MidiOutput::setTime(const QString& text) { m_time = wholeNumberFromText(text); }

// Renews the default entry together with the list, so both stem from the same moment. The count is
// capped because a plain cast would turn 40000 devices into -25536.
std::int16_t MidiOutput::DeviceCount() {
    m_listing = m_devices->outputs();
    m_listed = true;
    m_defaultEntry = m_devices->defaultOutput();
    m_defaultLooked = true;
    return static_cast<std::int16_t>(
        std::min<std::size_t>(m_listing.size(), std::numeric_limits<std::int16_t>::max()));
}

// The pointer leads into m_listing or m_defaultEntry and holds only until the next DeviceCount().
// A default that was looked up and not found is remembered too, and not looked for again before
// then.
const MidiDeviceRegistry::Entry* MidiOutput::selectedEntry() {
    if (m_deviceIndex == DefaultDevice) {
        if (!m_defaultLooked) {
            m_defaultEntry = m_devices->defaultOutput();
            m_defaultLooked = true;
        }
        return m_defaultEntry.backend ? &m_defaultEntry : nullptr;
    }
    if (!m_listed) {
        DeviceCount();
    }
    if (m_deviceIndex < 0 || static_cast<std::size_t>(m_deviceIndex) >= m_listing.size()) {
        return nullptr;
    }
    return &m_listing[static_cast<std::size_t>(m_deviceIndex)];
}

QString MidiOutput::DeviceName() {
    const auto* entry = selectedEntry();
    return entry ? entry->device.name : QString();
}

bool MidiOutput::DeviceIsVirtual() {
    const auto* entry = selectedEntry();
    return entry && entry->device.isVirtual;
}

bool MidiOutput::DeviceIsReal() {
    const auto* entry = selectedEntry();
    // The default index does not count as real, even when the device behind it is.
    return entry && m_deviceIndex != DefaultDevice && !entry->device.isVirtual &&
           !entry->device.isMidiThrough;
}

void MidiOutput::open() {
    const auto* entry = selectedEntry();
    if (!entry) {
        emit ErrorRaised(MidiPortError::NoSuchDevice,
                         tr("MIDI output %1 does not exist.").arg(m_deviceIndex));
        return;
    }
    // Opening an open port switches it: the old device goes first so both are never held.
    m_connection.reset();
    QString error;
    auto connection = entry->backend->openOutput(entry->device, &error);
    // The old device is already closed here, so a failed open leaves the port closed, whereas an
    // unknown index returns earlier and leaves the old device open.
    if (!connection) {
        emit ErrorRaised(MidiPortError::OpenFailed,
                         tr("Could not open the MIDI output \"%1\": %2").arg(entry->device.name, error));
        return;
    }
    m_connection = std::move(connection);
    m_connection->setLossSink(m_lossSink.get());
    m_openName = entry->device.name;
    m_sendFailureReported = false;
    // Each successful open gets a new handle: 5 becomes 6, and 32767 wraps to 1, because 0 stands
    // for no handle.
    m_handle = static_cast<std::int16_t>(m_handle % std::numeric_limits<std::int16_t>::max() + 1);
}

void MidiOutput::close() {
    // Closing a port that is not open is harmless.
    m_connection.reset();
}

void MidiOutput::send() {
    const WireBytes wire = wireBytes(m_status, m_data1, m_data2);
    // Checked before the connection, so a bad status is reported even while the port is closed.
    if (wire.size == 0) {
        emit ErrorRaised(MidiPortError::NotSent,
                         tr("Not sent: %1 is not the status byte of a short MIDI message.")
                             .arg(m_status));
        return;
    }
    if (!m_connection) {
        return;  // nothing is open to send to
    }
    QString error;
    // The connection stays after a failure, so later messages are still tried; only their errors
    // stay silent until the next open().
    if (!m_connection->send({wire.bytes.data(), wire.size}, m_time, &error) && !m_sendFailureReported) {
        // One report per opened device, not one per message.
        m_sendFailureReported = true;
        emit ErrorRaised(MidiPortError::DeviceFailed,
                         tr("The MIDI output \"%1\" stopped working: %2").arg(m_openName, error));
    }
}

void MidiOutput::lossNoticed() {
    // While the timer runs, further wakes change nothing; checkLoss() finds their losses by
    // comparing counts.
    if (!m_lossTimer.isActive()) {
        m_lostChecked = m_lost.load(std::memory_order_relaxed);
        m_lossTimer.start();
    }
}

void MidiOutput::checkLoss() {
    const std::uint64_t lost = m_lost.load(std::memory_order_relaxed);
    // With 3 lost when the timer started and 10 at its timeout, the timer runs again; if the count
    // is still 10 next time, all 10 are reported at once.
    if (lost != m_lostChecked) {
        m_lostChecked = lost;  // the burst goes on: its total is known when it is over
        m_lossTimer.start();
        return;
    }
    const std::uint64_t count = lost - m_lostReported;
    m_lostReported = lost;
    // A wake handled only after the report that included its losses leaves nothing new to tell.
    if (count == 0) {
        return;
    }
    const QString messages =
        count == 1 ? tr("1 MIDI message") : tr("%1 MIDI messages").arg(count);
    emit ErrorRaised(MidiPortError::OutputOverflow,
                     tr("%1 could not be sent to \"%2\": more came at once than it takes in. "
                        "They were lost.")
                         .arg(messages, m_openName));
}
