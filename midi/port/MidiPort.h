#pragma once

#include "devices/MidiDeviceRegistry.h"
#include "port/MidiPortErrors.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

/// What the input and output port share: the Command and DeviceIndex fields, the listing that
/// DeviceIndex chooses from, the number handed to each opened device and the errors both raise.
class MidiPort : public QObject {
    Q_OBJECT

public:
    static constexpr std::int16_t CommandOpen = 1;
    static constexpr std::int16_t CommandClose = 2;

    /// Writing a command carries it out at once.
    std::int16_t Command() const { return m_command; }
    void setCommand(std::int16_t command);
    std::int16_t DeviceIndex() const { return m_deviceIndex; }
    void setDeviceIndex(std::int16_t index) { m_deviceIndex = index; }

signals:
    void ErrorRaised(int code, const QString& text);

protected:
    enum class Direction { Input, Output };

    MidiPort(std::shared_ptr<MidiDeviceRegistry> devices, Direction direction, QObject* parent);

    /// Emits ErrorRaised with the code as the signal carries it.
    void raise(MidiPortError code, const QString& text);
    /// Lists the devices of the port's direction anew; returns how many, as far as a
    /// DeviceIndex reaches.
    std::int16_t listDevices();
    /// The device DeviceIndex selects in the last listing (made now if there was none yet);
    /// nullptr when the index selects none of them.
    const MidiDeviceRegistry::Entry* listedEntry();
    /// The device DeviceIndex selects; a port with devices beyond the listing adds them.
    virtual const MidiDeviceRegistry::Entry* selectedEntry() { return listedEntry(); }
    /// The device to open: the selected one, or nullptr after raising NoSuchDevice.
    const MidiDeviceRegistry::Entry* deviceToOpen();
    /// Numbers a device just opened: 1 for the first, then on, and 1 again after the largest.
    void numberOpened();
    /// The number of the device opened last; 0 before any was.
    std::int16_t handle() const { return m_handle; }
    MidiDeviceRegistry& devices() const { return *m_devices; }

private:
    /// Opens the device DeviceIndex selects; an open port switches to it.
    virtual void open() = 0;
    /// Closes the open device; harmless when none is open.
    virtual void close() = 0;
    /// Carries out one of the port's own commands beyond Open and Close; false when it has no
    /// such command.
    virtual bool carryOut(std::int16_t command) = 0;

    std::shared_ptr<MidiDeviceRegistry> m_devices;
    const Direction m_direction;
    std::vector<MidiDeviceRegistry::Entry> m_listing;
    bool m_listed = false;
    std::int16_t m_handle = 0;
    std::int16_t m_command = 0;
    std::int16_t m_deviceIndex = 0;
};
