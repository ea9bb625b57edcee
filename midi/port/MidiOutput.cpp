/*
 * Sends the message held in the port's fields to the open device and reports trouble through a
 * ledger. The send methods call the connection directly, so a failing send is reported on the
 * spot. What the device tells between sends takes another path: Sink records it and wakes the
 * window thread, which then says it.
 */
#include "port/MidiOutput.h"

#include "message/ShortMessage.h"
#include "port/MidiPortErrors.h"

#include <utility>

// What befalls the open device between sends, from any thread: counted in the port's ledger,
// said on the window thread.
class MidiOutput::Sink : public MidiOutputSink {
public:
    Sink(ReportLedger& ledger, ThreadWaker& waker) : m_ledger(ledger), m_waker(waker) {}
    void lost(std::uint64_t count) noexcept override {
        m_ledger.countLost(count);
        m_waker.wake();
    }
    void failed(const QString& reason) noexcept override {
        // Only the first failure since the device was opened is new to the ledger, so repeats do
        // not wake the window thread.
        if (m_ledger.failed(reason)) {
            m_waker.wake();
        }
    }

private:
    ReportLedger& m_ledger;
    ThreadWaker& m_waker;
};

MidiOutput::MidiOutput(std::shared_ptr<MidiDeviceRegistry> devices, QObject* parent)
    : MidiPort(std::move(devices), Direction::Output, parent),
      m_ledger(
          ReportLedger::Side::Output,
          [this](MidiPortError code, const QString& text) { raise(code, text); }, [] {}),
      m_sink(std::make_unique<Sink>(m_ledger, m_waker)) {
    connect(&m_waker, &ThreadWaker::woken, this,
            [this] { m_ledger.lookAtOutput(m_connection != nullptr); });
}

// Without this reset the connection, declared before m_sink, would be destroyed after it and could
// still hold a pointer to a sink that is gone.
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
    // Looked up once and kept until DeviceCount() lists anew, so a default that changes in between
    // is not noticed.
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
    // The default does not count as real, whatever device it resolves to.
    return entry && DeviceIndex() != DefaultDevice && !entry->device.isVirtual &&
           !entry->device.isMidiThrough && !entry->device.isAnotherInstance;
}

void MidiOutput::open() {
    const auto* entry = deviceToOpen();
    if (!entry) {
        return;
    }
    // Opening an open port switches it: the old device goes first so both are never held.
    if (m_connection) {
        m_connection.reset();
        m_ledger.outputLetGo();
    }
    QString error;
    auto connection = entry->backend->openOutput(entry->device, &error);
    if (!connection) {
        // When a switch fails here, the old device is already gone and the port stays closed.
        raise(MidiPortError::OpenFailed,
              tr("Could not open the MIDI output \"%1\": %2").arg(entry->device.name, error));
        return;
    }
    m_connection = std::move(connection);
    m_openName = entry->device.name;
    m_ledger.opened(entry->device.name);
    numberOpened();
    // Set last, since opened() clears the recorded failure: one told through the sink before that
    // would be wiped.
    m_connection->setSink(m_sink.get());
}

// A failed send marks the failure as said without recording it, while one told by the device is
// recorded before the window thread says it; hence both checks.
bool MidiOutput::isWorking() {
    return m_connection && !m_ledger.failureSaid() && !m_ledger.hasFailed();
}

void MidiOutput::close() {
    // Closing a port that is not open is harmless.
    if (m_connection) {
        m_connection.reset();
        m_ledger.outputLetGo();
    }
}

void MidiOutput::send() {
    const WireBytes wire = wireBytes(m_status, m_data1, m_data2);
    // Checked before the connection, so a bad status raises NotSent even with nothing open.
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
        m_ledger.sayFailure(error);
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
        m_ledger.sayFailure(error);
    }
    // A failed send returns true as well: false is kept for a message that is too large.
    return true;
}
