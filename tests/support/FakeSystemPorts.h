#pragma once

#include "MidiBackend.h"
#include "SystemPortNames.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

/// A system MIDI API as a lister sees it: port names exactly as RtMidi or JACK give them (our own
/// among them), listed by the rules of the real backends and ended by the program's virtual port.
/// Opening records the port name and succeeds.
class FakeSystemPorts : public MidiBackend {
public:
    FakeSystemPorts(QStringList outputNames, QStringList inputNames, bool virtualPorts = true,
                    QString namePrefix = {})
        : m_outputNames(std::move(outputNames)),
          m_inputNames(std::move(inputNames)),
          m_virtualPorts(virtualPorts),
          m_namePrefix(std::move(namePrefix)) {}

    std::vector<MidiDevice> outputDevices() override { return devices(m_outputNames, false); }
    std::vector<MidiDevice> inputDevices() override { return devices(m_inputNames, true); }
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device, QString*) override {
        opened << device.portName;
        return std::make_unique<Connection>();
    }
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice& device, MidiInputSink*,
                                                   QString*) override {
        opened << device.portName;
        return std::make_unique<MidiInputConnection>();
    }

    /// The port names opened so far, in order.
    QStringList opened;

private:
    class Connection : public MidiOutputConnection {
    public:
        bool send(std::span<const std::uint8_t>, std::int16_t, QString*) override { return true; }
    };

    std::vector<MidiDevice> devices(const QStringList& names, bool sources) const {
        auto devices = SystemPortNames::listed(names, QStringLiteral("Velmoro"), m_namePrefix);
        if (m_virtualPorts) {
            devices.push_back(
                SystemPortNames::virtualDevice(sources, QStringLiteral("Velmoro"), m_namePrefix));
        }
        return devices;
    }

    const QStringList m_outputNames;
    const QStringList m_inputNames;
    const bool m_virtualPorts;
    const QString m_namePrefix;
};
