#include "SystemDevices.h"

#include "backends/alsa/AlsaBackend.h"
#include "backends/jack/JackBackend.h"
#include "backends/rtmidi/RtMidiBackend.h"
#include "synth/FluidSynthBackend.h"

namespace {
void addSystemDevices(MidiDeviceRegistry& registry, const QString& clientName) {
    MidiDeviceRegistry* devices = &registry;
    const std::vector<RtMidi::Api> apis = RtMidiBackend::availableApis();
    auto alsa = AlsaBackend::create(clientName);
    auto jack = JackBackend::create(clientName);
    // Names carry the API in front only when more than one lists devices.
    const bool several = apis.size() + (alsa ? 1 : 0) + (jack ? 1 : 0) > 1;
    if (alsa) {
        if (several) {
            alsa->setNamePrefix(QStringLiteral("ALSA: "));
        }
        devices->addBackend(std::move(alsa));
    }
    for (RtMidi::Api api : apis) {
        const QString prefix =
            several ? RtMidiBackend::apiName(api) + QStringLiteral(": ") : QString();
        devices->addBackend(std::make_shared<RtMidiBackend>(api, clientName, prefix));
    }
    FluidSynthBackend::Options synthesizer;
    if (jack) {
        if (several) {
            jack->setNamePrefix(QStringLiteral("JACK: "));
        }
        devices->addBackend(jack);
        // On JACK the synthesizer plays in our own client's cycle, so a note sounds in the cycle
        // it arrives in; its own drivers carry it only without a server.
        synthesizer.host = std::move(jack);
    }
    synthesizer.settings.jackClientName = clientName + QStringLiteral(" synthesizer");
    devices->setDefaultOutput(std::make_shared<FluidSynthBackend>(std::move(synthesizer)));
}
}  // namespace

std::shared_ptr<MidiDeviceRegistry> createSystemDevices(const QString& clientName) {
    auto devices = std::make_shared<MidiDeviceRegistry>();
    addSystemDevices(*devices, clientName);
    return devices;
}

std::shared_ptr<MidiDeviceRegistry> createSystemDevicesAside(const QString& clientName) {
    return MidiDeviceRegistry::madeAside([clientName](MidiDeviceRegistry& devices) {
        addSystemDevices(devices, clientName);
        devices.keepFirstListings();
    });
}
