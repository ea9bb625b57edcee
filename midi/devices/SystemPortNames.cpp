/*
 * Turns a system's raw port names into device list entries, working out from the text alone which
 * client holds each port. The checks for Midi Through, the program's own ports and other copies
 * all go by clientOf, so a port seen through a bridge is judged like the direct one. A listing
 * first makes the bytes readable, filters and marks by that text, and keeps the original bytes in
 * the entry. Nothing is remembered between calls.
 */
#include "devices/SystemPortNames.h"

#include "devices/InstanceNames.h"

#include <algorithm>

namespace SystemPortNames {

namespace {
const QString PipeWireBridge = QStringLiteral("Midi-Bridge:");
const QString A2jBridge = QStringLiteral("a2j:");
}  // namespace

QString clientOf(const QString& portName) {
    if (portName.startsWith(PipeWireBridge)) {
        return portName.mid(PipeWireBridge.size()).section(QLatin1Char(':'), 0, 0);
    }
    if (portName.startsWith(A2jBridge)) {
        const QString rest = portName.mid(A2jBridge.size());
        // The cut comes before the bracketed client number: "a2j:Synth [20] (capture): Out" gives
        // "Synth", where a split at the colon would leave "Synth [20] (capture)".
        const qsizetype bracket = rest.indexOf(QStringLiteral(" ["));
        return bracket >= 0 ? rest.left(bracket) : rest.section(QLatin1Char(':'), 0, 0);
    }
    return portName.section(QLatin1Char(':'), 0, 0);
}

QString alsaPortBehindBridge(const QString& portName) {
    // PipeWire: "Midi-Bridge:Client:(capture_0) Port"; a2jmidid: "a2j:Client [20] (capture): Port".
    const bool pipewire = portName.startsWith(PipeWireBridge);
    if (!pipewire && !portName.startsWith(A2jBridge)) {
        return {};
    }
    const QString client = clientOf(portName);
    const QString rest = portName.mid(pipewire ? PipeWireBridge.size() : A2jBridge.size());
    // The direction tag ends at the first match, and the port's own name follows it.
    // "Midi-Bridge:Synth:(capture_0) Out" and "a2j:Synth [20] (capture): Out" both become
    // "Synth:Out". A bridge name without such a tag gives an empty result.
    const qsizetype end = rest.indexOf(pipewire ? QStringLiteral(") ") : QStringLiteral("): "));
    if (client.isEmpty() || end < 0) {
        return {};
    }
    return client + QLatin1Char(':') + rest.mid(end + (pipewire ? 2 : 3));
}

bool isMidiThrough(const QString& portName) {
    return clientOf(portName) == QStringLiteral("Midi Through");
}

bool isOwn(const QString& portName, const QString& ownClient) {
    return clientOf(portName) == ownClient;
}

bool isAnotherInstance(const QString& portName, const QString& base, const QString& ownClient) {
    const QString client = clientOf(portName);
    return client != ownClient && InstanceNames::numberOf(client, base) > 0;
}

QString readable(const QByteArray& portName) {
    QString text;
    text.reserve(portName.size());
    const auto escape = [&text](unsigned char byte) {
        // Upper case is applied to the digits alone, so the x stays small, and padding keeps two
        // digits: byte 7 reads \x07.
        text += QStringLiteral("\\x") + QString::number(byte, 16).toUpper().rightJustified(2, u'0');
    };
    for (qsizetype i = 0; i < portName.size();) {
        const auto lead = static_cast<unsigned char>(portName[i]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7f) {
                escape(lead);
            } else {
                text += QLatin1Char(static_cast<char>(lead));
            }
            ++i;
            continue;
        }
        // The length a sequence starting here must have. A broken one decodes to replacement
        // characters, which do not encode back to it.
        const qsizetype length = lead >= 0xc2 && lead <= 0xdf   ? 2
                                 : lead >= 0xe0 && lead <= 0xef ? 3
                                 : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                                : 0;
        const QByteArray sequence = portName.mid(i, length);
        const QString decoded = QString::fromUtf8(sequence);
        // The size test catches a sequence cut off by the end of the name, since mid() returns
        // only what is left. C3 A9 passes as one character; a final C3 alone does not.
        const bool whole = length > 0 && sequence.size() == length && decoded.toUtf8() == sequence;
        if (whole) {
            text += decoded;
            i += length;
        } else {
            // Only the lead byte is escaped and passed over, so the bytes after it are judged
            // afresh and an intact character behind a broken one survives.
            escape(lead);
            ++i;
        }
    }
    return text;
}

std::vector<MidiDevice> listed(const QList<QByteArray>& portNames, const QString& base,
                               const QString& ownClient, const QString& namePrefix) {
    std::vector<MidiDevice> devices;
    for (const QByteArray& portName : portNames) {
        const QString shown = readable(portName);
        // Ownership is tested on the readable text, without namePrefix, which would otherwise be
        // taken for part of the client's name.
        if (portName.isEmpty() || isOwn(shown, ownClient)) {
            continue;
        }
        MidiDevice device{namePrefix + shown, portName};
        device.isMidiThrough = isMidiThrough(shown);
        device.isAnotherInstance = isAnotherInstance(shown, base, ownClient);
        devices.push_back(std::move(device));
    }
    return devices;
}

MidiDevice virtualDevice(bool sources, const QString& ownClient, const QString& namePrefix) {
    const QString kind = sources ? QStringLiteral("input") : QStringLiteral("output");
    return {namePrefix +
                QStringLiteral("%1 virtual %2 (other programs connect here)").arg(ownClient, kind),
            QByteArrayLiteral("virtual ") + kind.toUtf8(), true};
}

std::vector<MidiDevice> listedWithVirtual(bool sources, const QList<QByteArray>& portNames,
                                          const QString& base, const QString& ownClient,
                                          const QString& namePrefix) {
    std::vector<MidiDevice> devices = listed(portNames, base, ownClient, namePrefix);
    // Added after the filtering in listed(), which would drop a port of ownClient; so this entry
    // comes last and is present even when portNames is empty.
    devices.push_back(virtualDevice(sources, ownClient, namePrefix));
    return devices;
}

}  // namespace SystemPortNames
