#pragma once

#include "MidiDeviceRegistry.h"

#include <QString>

#include <memory>

/// The machine's devices: every system MIDI API that starts here, and the default output.
std::shared_ptr<MidiDeviceRegistry> createSystemDevices(const QString& clientName);
