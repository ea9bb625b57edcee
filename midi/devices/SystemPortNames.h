#pragma once

#include "backends/MidiBackend.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <vector>

/// What the port names of a system MIDI API become in the device lists. Names come as the
/// backends give them: ALSA "Client:Port" (RtMidi's "Client:Port 20:0"), JACK "client:port", and
/// the ALSA sequencer's ports as JACK bridges show them (PipeWire "Midi-Bridge:Client:(capture_0)
/// Port", a2jmidid "a2j:Client [20] (capture): Port").
namespace SystemPortNames {

/// The client a port belongs to; through a bridge, the ALSA client behind it.
QString clientOf(const QString& portName);

/// The ALSA sequencer's port ("Client:Port", as the ALSA backend names it) that a bridge's port
/// name stands for; empty for a port that is no bridge's.
QString alsaPortBehindBridge(const QString& portName);

/// The ALSA sequencer's loop-back ports (client 14, "Midi Through"): they make no sound.
bool isMidiThrough(const QString& portName);

/// A port of the program's own client, named ownClient.
bool isOwn(const QString& portName, const QString& ownClient);
/// A port of another running copy of the program: a client named by the copies' scheme for
/// base (InstanceNames), other than ownClient.
bool isAnotherInstance(const QString& portName, const QString& base, const QString& ownClient);

/// A port name from the system as text to show: UTF-8 as it is, and every byte that is not
/// UTF-8, or is a control character, as \xNN, so that names that differ by such bytes read
/// differently.
QString readable(const QByteArray& portName);

/// The entries for portNames in their order: the program's own ports (of ownClient) left out
/// (choosing one would loop the output into the input), Midi Through and another copy's ports
/// (base being the name all copies are named after) marked, names behind namePrefix. Each keeps
/// its port name's bytes; the shown name is readable().
std::vector<MidiDevice> listed(const QList<QByteArray>& portNames, const QString& base,
                               const QString& ownClient, const QString& namePrefix);

/// The entry for the program's own virtual port, where other programs connect: for the input
/// list (sources) the port they send to, "virtual input", else the one they receive from,
/// "virtual output", named by the client that holds it. Its portName is the port's own name,
/// after the client's.
MidiDevice virtualDevice(bool sources, const QString& ownClient, const QString& namePrefix);

/// A server's whole list for the input list (sources) or the output list: the entries listed()
/// makes of its portNames, then the program's own virtual port.
std::vector<MidiDevice> listedWithVirtual(bool sources, const QList<QByteArray>& portNames,
                                          const QString& base, const QString& ownClient,
                                          const QString& namePrefix);

}  // namespace SystemPortNames
