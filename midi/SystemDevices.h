#pragma once

#include "MidiDeviceRegistry.h"

#include <QString>

#include <memory>

/// The machine's devices: every system MIDI API that starts here (with virtual ports of the
/// program's own) and the built-in synthesizer as the default output.
std::shared_ptr<MidiDeviceRegistry> createSystemDevices(const QString& clientName);
