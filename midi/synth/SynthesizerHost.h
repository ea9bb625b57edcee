#pragma once

#include "SynthesizerEngine.h"
#include "backends/MidiBackend.h"

#include <QString>

#include <memory>
#include <string>

/// An audio server that renders the synthesizer in its own cycle (JACK's process callback), so
/// that what arrives in a cycle sounds in it. The synthesizer tries it before its own drivers.
class SynthesizerHost {
public:
    virtual ~SynthesizerHost() = default;
    /// An output whose sends the server's cycle plays on engine, with the engine's sound on the
    /// server's own ports; nullptr, with *error set, when the server cannot have it now.
    virtual std::unique_ptr<MidiOutputConnection> openSynthesizer(
        std::shared_ptr<SynthesizerEngine> engine, QString* error) = 0;
    /// Why the synthesizer's own audio driver of that name ("jack") must not be tried now, in
    /// the error box's words; empty when it may. A driver's client of a server that does not
    /// answer waits for it for as long as it does not, on the thread that opens the output.
    virtual QString driverBarred(const std::string& driver) const {
        (void)driver;
        return {};
    }
};
