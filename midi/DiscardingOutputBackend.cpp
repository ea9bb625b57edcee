/*
 * Provides a single output whose connection reports success for every message without reading it,
 * so a caller goes through its normal sending path, hears nothing and gets no error.
 */
#include "DiscardingOutputBackend.h"

namespace {
class DiscardingConnection : public MidiOutputConnection {
public:
    bool send(std::span<const std::uint8_t>, std::int16_t, QString*) override { return true; }
};
}  // namespace

std::vector<MidiDevice> DiscardingOutputBackend::outputDevices() {
    return {{QStringLiteral("System default (silent: discards messages)"), QStringLiteral("discard")}};
}

std::unique_ptr<MidiOutputConnection> DiscardingOutputBackend::openOutput(const MidiDevice&,
                                                                          QString*) {
    return std::make_unique<DiscardingConnection>();
}

// The reason goes through error unchecked, so the caller must pass a valid pointer; openOutput
// never touches its own.
std::unique_ptr<MidiInputConnection> DiscardingOutputBackend::openInput(const MidiDevice&,
                                                                        MidiInputSink*,
                                                                        QString* error) {
    *error = QStringLiteral("it has no input");
    return nullptr;
}
