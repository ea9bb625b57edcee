#pragma once

#include "MidiDeviceRegistry.h"
#include "MidiInput.h"
#include "MidiOutput.h"
#include "backends/loopback/LoopbackBackend.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

/// A registry of in-process devices for tests: a default output and whatever a test adds.
struct LoopbackDevices {
    std::shared_ptr<MidiDeviceRegistry> registry = std::make_shared<MidiDeviceRegistry>();
    std::shared_ptr<LoopbackBackend> backend = std::make_shared<LoopbackBackend>();
    std::shared_ptr<LoopbackBackend> defaultBackend = std::make_shared<LoopbackBackend>();
    std::shared_ptr<LoopbackOutput> defaultOutput = defaultBackend->addOutput("Default");

    LoopbackDevices() {
        registry->addBackend(backend);
        registry->setDefaultOutput(defaultBackend);
    }
};

/// Records every command written to two ports, as "in 4 0" or "out 1 -1" (port, command,
/// DeviceIndex in force).
class CommandTrace : public QObject {
public:
    CommandTrace(MidiInput& input, MidiOutput& output) {
        connect(&input, &MidiInput::CommandWritten, this, [this](int command, int index) {
            commands << QStringLiteral("in %1 %2").arg(command).arg(index);
        });
        connect(&output, &MidiOutput::CommandWritten, this, [this](int command, int index) {
            if (command != MidiOutput::CommandSend) {
                commands << QStringLiteral("out %1 %2").arg(command).arg(index);
            }
        });
    }
    QStringList commands;
};
