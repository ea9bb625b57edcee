#pragma once

#include "backends/MidiBackend.h"
#include "devices/SystemPortNames.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

/// A system MIDI API as a lister sees it: port names exactly as RtMidi or JACK give them (our own
/// among them), listed by the rules of the real backends and ended by the program's virtual port.
/// Opening records the port name's bytes and succeeds.
class FakeSystemPorts : public MidiBackend {
public:
    /// Names as the system's bytes, which need not be UTF-8.
    FakeSystemPorts(QList<QByteArray> outputNames, QList<QByteArray> inputNames,
                    bool virtualPorts = true, QString namePrefix = {})
        : m_outputNames(std::move(outputNames)),
          m_inputNames(std::move(inputNames)),
          m_virtualPorts(virtualPorts),
          m_namePrefix(std::move(namePrefix)) {}
    FakeSystemPorts(const QStringList& outputNames, const QStringList& inputNames,
                    bool virtualPorts = true, QString namePrefix = {})
        : FakeSystemPorts(utf8(outputNames), utf8(inputNames), virtualPorts,
                          std::move(namePrefix)) {}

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
    QList<QByteArray> opened;

private:
    class Connection : public MidiOutputConnection {
    public:
        bool send(std::span<const std::uint8_t>, std::int16_t, QString*) override { return true; }
    };

    static QList<QByteArray> utf8(const QStringList& names) {
        QList<QByteArray> bytes;
        for (const QString& name : names) {
            bytes << name.toUtf8();
        }
        return bytes;
    }

    std::vector<MidiDevice> devices(const QList<QByteArray>& names, bool sources) const {
        auto devices = SystemPortNames::listed(names, QStringLiteral("Velmoro"),
                                               QStringLiteral("Velmoro"), m_namePrefix);
        if (m_virtualPorts) {
            devices.push_back(
                SystemPortNames::virtualDevice(sources, QStringLiteral("Velmoro"), m_namePrefix));
        }
        return devices;
    }

    const QList<QByteArray> m_outputNames;
    const QList<QByteArray> m_inputNames;
    const bool m_virtualPorts;
    const QString m_namePrefix;
};
