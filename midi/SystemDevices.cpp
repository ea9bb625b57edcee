#include "SystemDevices.h"

#include "FluidSynthBackend.h"
#include "RtMidiBackend.h"

std::shared_ptr<MidiDeviceRegistry> createSystemDevices(const QString& clientName) {
    auto devices = std::make_shared<MidiDeviceRegistry>();
    for (auto& backend : RtMidiBackend::createAvailable(clientName)) {
        devices->addBackend(std::move(backend));
    }
    FluidSynthBackend::Options synthesizer;
    synthesizer.settings.jackClientName = clientName + QStringLiteral(" synthesizer");
    devices->setDefaultOutput(std::make_shared<FluidSynthBackend>(std::move(synthesizer)));
    return devices;
}
