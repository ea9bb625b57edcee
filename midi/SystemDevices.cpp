#include "SystemDevices.h"

#include "DiscardingOutputBackend.h"
#include "RtMidiBackend.h"

std::shared_ptr<MidiDeviceRegistry> createSystemDevices(const QString& clientName) {
    auto devices = std::make_shared<MidiDeviceRegistry>();
    for (auto& backend : RtMidiBackend::createAvailable(clientName)) {
        devices->addBackend(std::move(backend));
    }
    devices->setDefaultOutput(std::make_shared<DiscardingOutputBackend>());
    return devices;
}
