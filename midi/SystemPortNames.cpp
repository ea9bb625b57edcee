/*
 * Works out which client a port belongs to from its name, and builds device entries on that.
 * clientOf() strips the prefixes of two bridges, so isMidiThrough() and isOwn() judge a bridged
 * port as they would a direct one. listed() uses both to drop our own ports and mark loop-back
 * ones.
 */
#include "SystemPortNames.h"

#include <algorithm>

namespace SystemPortNames {

namespace {
const QString PipeWireBridge = QStringLiteral("Midi-Bridge:");
const QString A2jBridge = QStringLiteral("a2j:");
}  // namespace

QString clientOf(const QString& portName) {
    if (portName.startsWith(PipeWireBridge)) {
        // "Midi-Bridge:Keys 49:out" gives "Keys 49".
        return portName.mid(PipeWireBridge.size()).section(QLatin1Char(':'), 0, 0);
    }
    if (portName.startsWith(A2jBridge)) {
        const QString rest = portName.mid(A2jBridge.size());
        const qsizetype bracket = rest.indexOf(QStringLiteral(" ["));
        // "a2j:Keys 49 [20]: out" gives "Keys 49"; without a bracket the name ends at the first
        // colon.
        return bracket >= 0 ? rest.left(bracket) : rest.section(QLatin1Char(':'), 0, 0);
    }
    return portName.section(QLatin1Char(':'), 0, 0);
}

bool isMidiThrough(const QString& portName) {
    return clientOf(portName) == QStringLiteral("Midi Through");
}

bool isOwn(const QString& portName, const QString& clientName) {
    const QString client = clientOf(portName);
    if (client == clientName) {
        return true;
    }
    // Means something only together with the startsWith() test below. For clientName "App",
    // "App-12" leaves "12" and is ours, while "App-" and "App-x" are not.
    const QString suffix = client.mid(clientName.size() + 1);
    return client.startsWith(clientName + QLatin1Char('-')) && !suffix.isEmpty() &&
           std::all_of(suffix.begin(), suffix.end(), [](QChar c) { return c.isDigit(); });
}

std::vector<MidiDevice> listed(const QStringList& portNames, const QString& clientName,
                               const QString& namePrefix) {
    std::vector<MidiDevice> devices;
    for (const QString& portName : portNames) {
        if (portName.isEmpty() || isOwn(portName, clientName)) {
            continue;
        }
        // The prefix goes into the shown name only; the port name stays as it was given.
        MidiDevice device{namePrefix + portName, portName};
        device.isMidiThrough = isMidiThrough(portName);
        devices.push_back(std::move(device));
    }
    return devices;
}

MidiDevice virtualDevice(bool sources, const QString& clientName, const QString& namePrefix) {
    const QString kind = sources ? QStringLiteral("input") : QStringLiteral("output");
    return {namePrefix +
                QStringLiteral("%1 virtual %2 (other programs connect here)").arg(clientName, kind),
            QStringLiteral("virtual ") + kind, true};
}

}  // namespace SystemPortNames
