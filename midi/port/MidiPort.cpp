/*
 * Carries out commands as they are written and resolves DeviceIndex against a kept listing. Open,
 * Close and the commands a port adds go to the derived class, which calls back here to find the
 * device, number it and raise errors.
 */
#include "port/MidiPort.h"

#include <algorithm>
#include <limits>

MidiPort::MidiPort(std::shared_ptr<MidiDeviceRegistry> devices, Direction direction,
                   QObject* parent)
    : QObject(parent), m_devices(std::move(devices)), m_direction(direction) {}

void MidiPort::raise(MidiPortError code, const QString& text) {
    emit ErrorRaised(static_cast<int>(code), text);
}

void MidiPort::setCommand(std::int16_t command) {
    // Stored before it is carried out, so an unknown command also stays readable in Command().
    m_command = command;
    switch (command) {
        case CommandOpen:
            open();
            break;
        case CommandClose:
            close();
            break;
        default:
            if (!carryOut(command)) {
                raise(MidiPortError::UnknownCommand,
                      m_direction == Direction::Input
                          ? tr("The MIDI input has no command %1.").arg(command)
                          : tr("The MIDI output has no command %1.").arg(command));
            }
            break;
    }
}

std::int16_t MidiPort::listDevices() {
    m_listing = m_direction == Direction::Input ? m_devices->inputs() : m_devices->outputs();
    m_listed = true;
    return static_cast<std::int16_t>(
        std::min<std::size_t>(m_listing.size(), std::numeric_limits<std::int16_t>::max()));
}

// The pointer leads into m_listing and holds only until listDevices() replaces it. An empty
// listing counts as listed too, so it is not made again on each call.
const MidiDeviceRegistry::Entry* MidiPort::listedEntry() {
    if (!m_listed) {
        listDevices();
    }
    if (m_deviceIndex < 0 || static_cast<std::size_t>(m_deviceIndex) >= m_listing.size()) {
        return nullptr;
    }
    return &m_listing[static_cast<std::size_t>(m_deviceIndex)];
}

const MidiDeviceRegistry::Entry* MidiPort::deviceToOpen() {
    const auto* entry = selectedEntry();
    if (!entry) {
        raise(MidiPortError::NoSuchDevice,
              m_direction == Direction::Input
                  ? tr("MIDI input %1 does not exist.").arg(m_deviceIndex)
                  : tr("MIDI output %1 does not exist.").arg(m_deviceIndex));
    }
    return entry;
}

void MidiPort::numberOpened() {
    // The remainder is taken before adding 1, so the number never overflows or becomes 0, which
    // PortHandle() returns for a closed port: 0 gives 1, 32766 gives 32767, and 32767 gives 1
    // again.
    m_handle = static_cast<std::int16_t>(m_handle % std::numeric_limits<std::int16_t>::max() + 1);
}
