#include "devices/SystemDevices.h"

#include "backends/alsa/AlsaBackend.h"
#include "backends/jack/JackBackend.h"
#include "backends/rtmidi/RtMidiBackend.h"
#include "synth/FluidSynthBackend.h"

namespace {
void addSystemDevices(MidiDeviceRegistry& registry, const QString& clientName) {
    MidiDeviceRegistry* devices = &registry;
    // Its client is opened now if the system has a sequencer, and a sequencer loaded after the
    // program started is looked for again at every listing, as a JACK server is.
    auto alsa = AlsaBackend::createLookingForSequencer(clientName);
    devices->addBackend(alsa);
    std::vector<std::shared_ptr<RtMidiBackend>> rtmidi;
    for (RtMidi::Api api : RtMidiBackend::availableApis()) {
        rtmidi.push_back(std::make_shared<RtMidiBackend>(api, clientName, QString()));
        devices->addBackend(rtmidi.back());
    }
    // Its client is opened at the first listing, and a server started after the program is
    // looked for again at every listing.
    auto jack = JackBackend::createLookingForServer(clientName);
    devices->addBackend(jack);
    // Names carry the API in front only when more than one lists devices, which for JACK
    // depends on whether a server runs now.
    devices->setBeforeListing([alsa = std::weak_ptr<AlsaBackend>(alsa), rtmidi,
                               jack = std::weak_ptr<JackBackend>(jack)] {
        const auto sequencer = alsa.lock();
        const bool alsaRuns = sequencer && sequencer->lookForSequencer();
        const auto backend = jack.lock();
        const bool jackRuns = backend && backend->lookForServer();
        const bool several = (alsaRuns ? 1 : 0) + rtmidi.size() + (jackRuns ? 1 : 0) > 1;
        if (sequencer) {
            sequencer->setNamePrefix(several ? QStringLiteral("ALSA: ") : QString());
        }
        for (const auto& api : rtmidi) {
            api->setNamePrefix(several ? RtMidiBackend::apiName(api->api()) + QStringLiteral(": ")
                                       : QString());
        }
        if (backend) {
            backend->setNamePrefix(several ? QStringLiteral("JACK: ") : QString());
        }
    });
    FluidSynthBackend::Options synthesizer;
    // On JACK the synthesizer plays in our own client's cycle, so a note sounds in the cycle it
    // arrives in; its own drivers carry it only without a server.
    synthesizer.host = jack;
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
