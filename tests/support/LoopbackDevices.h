#pragma once

#include "devices/MidiDeviceRegistry.h"
#include "loopback/LoopbackBackend.h"

#include <memory>

/// A registry of in-process devices for tests: a default output and whatever a test adds, with
/// one log of what the ports did with all of them.
struct LoopbackDevices {
    std::shared_ptr<MidiDeviceRegistry> registry = std::make_shared<MidiDeviceRegistry>();
    std::shared_ptr<LoopbackBackend> backend = std::make_shared<LoopbackBackend>();
    std::shared_ptr<LoopbackBackend> defaultBackend =
        std::make_shared<LoopbackBackend>(backend->log());
    std::shared_ptr<LoopbackOutput> defaultOutput = defaultBackend->addOutput("Default");

    LoopbackDevices() {
        registry->addBackend(backend);
        registry->setDefaultOutput(defaultBackend);
    }
    /// Opens and closes of every device, in order: "out open A", "in close C".
    LoopbackLog& log() const { return *backend->log(); }
};
