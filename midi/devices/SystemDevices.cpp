#include "devices/SystemDevices.h"

#include "backends/alsa/AlsaBackend.h"
#include "backends/jack/JackBackend.h"
#include "backends/pipewire/PipeWireBackend.h"
#include "backends/rtmidi/RtMidiBackend.h"
#include "devices/SystemPortNames.h"
#include "synth/FluidSynthBackend.h"

namespace {

// Where the built-in synthesizer plays in a server's own cycle: in the JACK client when a JACK
// server runs, else in the PipeWire node; its own drivers carry it only without either.
class SynthesizerHosts : public SynthesizerHost {
public:
    SynthesizerHosts(std::weak_ptr<JackBackend> jack, std::weak_ptr<PipeWireBackend> pipewire)
        : m_jack(std::move(jack)), m_pipewire(std::move(pipewire)) {}
    std::unique_ptr<MidiOutputConnection> openSynthesizer(std::shared_ptr<SynthesizerEngine> engine,
                                                          QString* error) override {
        if (const auto jack = m_jack.lock()) {
            if (auto connection = jack->openSynthesizer(engine, error)) {
                return connection;
            }
        }
        if (const auto pipewire = m_pipewire.lock()) {
            return pipewire->openSynthesizer(std::move(engine), error);
        }
        return nullptr;
    }
    QString driverBarred(const std::string& driver) const override {
        const auto jack = m_jack.lock();
        return jack ? jack->driverBarred(driver) : QString();
    }

private:
    std::weak_ptr<JackBackend> m_jack;
    std::weak_ptr<PipeWireBackend> m_pipewire;
};

// The ALSA sequencer's ports that the JACK server shows through a bridge (PipeWire's graph
// under its JACK, a2jmidid), as the ALSA backend names them: by the ports' aliases where the
// server gives them (PipeWire's), else by what the port's name tells (a2jmidid).
QList<QByteArray> bridgedThroughJack(JackBackend& jack) {
    QList<QByteArray> bridged = jack.bridgedAlsaPorts();
    for (const bool sources : {true, false}) {
        for (const QByteArray& name : jack.portNames(sources)) {
            const QString port = SystemPortNames::alsaPortBehindBridge(QString::fromUtf8(name));
            if (!port.isEmpty() && !bridged.contains(port.toUtf8())) {
                bridged << port.toUtf8();
            }
        }
    }
    return bridged;
}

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
    // PipeWire's graph is reached once: natively, unless libjack is PipeWire's own (under
    // pw-jack), whose JACK server is that same graph.
    std::shared_ptr<PipeWireBackend> pipewire;
    if (!JackBackend::libraryIsPipeWire()) {
        pipewire = PipeWireBackend::createLookingForServer(clientName);
        devices->addBackend(pipewire);
    }
    // Each device is listed once: the ALSA sequencer's ports that PipeWire's bridge (or a JACK
    // bridge) shows come from there. Names carry the API in front only when more than one lists
    // devices, which for the sequencer, JACK and PipeWire depends on whether they run now.
    devices->setBeforeListing([alsa = std::weak_ptr<AlsaBackend>(alsa), rtmidi,
                               jack = std::weak_ptr<JackBackend>(jack),
                               pipewire = std::weak_ptr<PipeWireBackend>(pipewire)] {
        const auto sequencer = alsa.lock();
        const bool alsaRuns = sequencer && sequencer->lookForSequencer();
        const auto jackBackend = jack.lock();
        const auto pipewireBackend = pipewire.lock();
        const bool jackRuns = jackBackend && jackBackend->lookForServer();
        const bool pipewireRuns = pipewireBackend && pipewireBackend->lookForServer();
        const bool several =
            (alsaRuns ? 1 : 0) + rtmidi.size() + (jackRuns ? 1 : 0) + (pipewireRuns ? 1 : 0) > 1;
        if (sequencer) {
            QList<QByteArray> shownElsewhere;
            if (pipewireRuns) {
                shownElsewhere = pipewireBackend->bridgedAlsaPorts();
            }
            if (jackRuns) {
                shownElsewhere += bridgedThroughJack(*jackBackend);
            }
            sequencer->setShownElsewhere(std::move(shownElsewhere));
            sequencer->setNamePrefix(several ? QStringLiteral("ALSA: ") : QString());
        }
        for (const auto& api : rtmidi) {
            api->setNamePrefix(several ? RtMidiBackend::apiName(api->api()) + QStringLiteral(": ")
                                       : QString());
        }
        if (jackBackend) {
            jackBackend->setNamePrefix(several ? QStringLiteral("JACK: ") : QString());
        }
        if (pipewireBackend) {
            pipewireBackend->setNamePrefix(several ? QStringLiteral("PipeWire: ") : QString());
        }
    });
    FluidSynthBackend::Options synthesizer;
    // On JACK or PipeWire the synthesizer plays in our own client's cycle, so a note sounds in
    // the cycle it arrives in; its own drivers carry it only without a server.
    synthesizer.host = std::make_shared<SynthesizerHosts>(jack, pipewire);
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
