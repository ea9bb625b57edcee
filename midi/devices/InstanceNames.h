#pragma once

#include <QString>

#include <functional>

/// The names each running copy of the program takes on a MIDI system (a JACK or PipeWire graph,
/// the ALSA sequencer): the first "Velmoro", the next ones "Velmoro (2)", "Velmoro (3)", ...
/// Every backend names its client by this one scheme, so that each copy is its own and knows the
/// others' ports for what they are.
namespace InstanceNames {

/// How many copies can run side by side on one system.
inline constexpr int MostInstances = 16;

/// The name of the n-th copy (from 1): base itself for the first.
QString nth(const QString& base, int n);

/// Which copy of base a client of that name is (1 for base itself); 0 for none. JACK's own
/// unique names of a taken one ("Velmoro-01") count as copies too.
int numberOf(const QString& client, const QString& base);

/// The first copy's name that isTaken refuses not; empty when every one is taken.
QString firstFree(const QString& base, const std::function<bool(const QString&)>& isTaken);

}  // namespace InstanceNames
