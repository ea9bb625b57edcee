#pragma once

#include "concurrency/ThreadWaker.h"
#include "port/MidiPort.h"
#include "port/ReportLedger.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

/// The output port: holds one message in its fields and sends it to the open device.
///
/// Messages a device takes and then cannot deliver (a JACK cycle full to the brim) are counted
/// and reported once per burst, when none has been lost for QuietAfterLoss.
class MidiOutput : public MidiPort {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds QuietAfterLoss = ReportLedger::QuietAfterLoss;
    static constexpr std::int16_t CommandSend = 7;
    static constexpr std::int16_t DefaultDevice = -1;

    explicit MidiOutput(std::shared_ptr<MidiDeviceRegistry> devices, QObject* parent = nullptr);
    ~MidiOutput() override;

    /// Name of the device DeviceIndex selects, from the last listing; empty for no device.
    QString DeviceName();
    /// Whether DeviceIndex selects a real device: listed, neither virtual nor Midi Through nor
    /// another copy of the program.
    bool DeviceIsReal();
    /// Lists the devices anew; -1, the default, is not counted.
    std::int16_t DeviceCount();
    /// 1 or more while open, else 0.
    std::int16_t PortHandle() const { return m_connection ? handle() : 0; }
    /// The name of the device open now, as listed; empty while none is.
    QString openDeviceName() const { return m_connection ? m_openName : QString(); }
    /// Whether a device is open and has not said (or been found) that it stopped working.
    bool isWorking();

    std::int16_t Status() const { return m_status; }
    void setStatus(std::int16_t value) { m_status = value; }
    std::int16_t Data1() const { return m_data1; }
    void setData1(std::int16_t value) { m_data1 = value; }
    void setData1(const QString& text);
    std::int16_t Data2() const { return m_data2; }
    void setData2(std::int16_t value) { m_data2 = value; }
    void setData2(const QString& text);
    /// Sends one whole system exclusive (F0 … F7) at once, in order with the messages sent
    /// before and after: for thru only, since the fields never hold one. Returns false, sending
    /// nothing, when it is larger than the open device takes; a failing device is reported as
    /// for a short message. With nothing open nothing is sent.
    bool sendExclusive(std::span<const std::uint8_t> bytes);

    /// Kept with the message; sending is always immediate.
    std::int16_t Time() const { return m_time; }
    void setTime(std::int16_t value) { m_time = value; }
    void setTime(const QString& text);

private:
    class Sink;

    void open() override;
    void close() override;
    bool carryOut(std::int16_t command) override;
    void send();
    /// Adds the system default, DefaultDevice, to the listed devices.
    const MidiDeviceRegistry::Entry* selectedEntry() override;

    MidiDeviceRegistry::Entry m_defaultEntry;
    bool m_defaultLooked = false;
    std::unique_ptr<MidiOutputConnection> m_connection;
    QString m_openName;  // the device of m_connection, as listed

    std::int16_t m_status = 0;
    std::int16_t m_data1 = 0;
    std::int16_t m_data2 = 0;
    std::int16_t m_time = 0;

    ThreadWaker m_waker;
    ReportLedger m_ledger;
    std::unique_ptr<Sink> m_sink;
};
