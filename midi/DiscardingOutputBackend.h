#pragma once

#include "MidiBackend.h"

/// A default output that takes every message and plays none, and says so in its name.
class DiscardingOutputBackend : public MidiBackend {
public:
    std::vector<MidiDevice> outputDevices() override;
    std::vector<MidiDevice> inputDevices() override { return {}; }
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice& device,
                                                     QString* error) override;
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice&, MidiInputSink*,
                                                   QString* error) override;
};
