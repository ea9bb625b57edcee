#pragma once

#include "backends/MidiBackend.h"
#include "synth/FluidSynthBackend.h"
#include "synth/SynthesizerEngine.h"
#include "synth/SynthesizerHost.h"

#include <QString>

#include <memory>
#include <utility>

/// The part of the built-in synthesizer's backend that tests and benchmarks look into.
struct FluidSynthBackendProbe {
    static std::shared_ptr<SynthesizerEngine> synthesizer(const FluidSynthBackend& backend) {
        return backend.m_engine;
    }
};

/// The synthesizer the backend made at its first open, else nullptr: to render it by hand, wait
/// for its SoundFont, ask for its programs.
inline std::shared_ptr<SynthesizerEngine> synthesizerOf(const FluidSynthBackend& backend) {
    return FluidSynthBackendProbe::synthesizer(backend);
}

/// A host that passes every open on to another (JACK's) and tells whether the last one was taken
/// there, so that the synthesizer plays in the server's cycle rather than through its own driver.
class RecordingSynthesizerHost : public SynthesizerHost {
public:
    explicit RecordingSynthesizerHost(std::shared_ptr<SynthesizerHost> host)
        : m_host(std::move(host)) {}

    std::unique_ptr<MidiOutputConnection> openSynthesizer(std::shared_ptr<SynthesizerEngine> engine,
                                                          QString* error) override {
        auto connection = m_host->openSynthesizer(std::move(engine), error);
        m_lastTaken = connection != nullptr;
        return connection;
    }
    QString driverBarred(const std::string& driver) const override {
        return m_host->driverBarred(driver);
    }
    /// Whether the last open was taken by the host; false before any.
    bool lastTaken() const { return m_lastTaken; }

private:
    std::shared_ptr<SynthesizerHost> m_host;
    bool m_lastTaken = false;
};
