#pragma once

#include "devices/MidiDeviceRegistry.h"

#include <QString>

#include <memory>

/// The machine's devices: every system MIDI API that starts here (with virtual ports of the
/// program's own) and the built-in synthesizer as the default output.
std::shared_ptr<MidiDeviceRegistry> createSystemDevices(const QString& clientName);
/// The same, made on a thread of its own that starts now: opening the servers' clients and
/// listing their devices goes on while the caller makes the windows; the first listing waits
/// for it and is the one taken there.
std::shared_ptr<MidiDeviceRegistry> createSystemDevicesAside(const QString& clientName);
