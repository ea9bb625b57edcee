#pragma once

#include "UmpCodec.h"
#include "backends/CallbackSends.h"
#include "backends/MidiBackend.h"
#include "synth/SynthesizerCycle.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

class DeviceThru;

// What the process callback needs of what is open on the node. The window thread fills a route
// in before it attaches it and frees it only once detaching has returned.

/// How MIDI travels on one of the node's ports, chosen as the port is made from what the running
/// library and the peer's port speak.
enum class PipeWireMidiFormat : std::uint8_t {
    Bytes,  ///< "8 bit raw midi": each control holds a MIDI 1.0 event as bytes
    Ump,    ///< "32 bit raw UMP": each control holds Universal MIDI Packets
};

/// What the process callback needs of an open input.
struct PipeWireInputRoute {
    void* port = nullptr;  // the filter's port data
    MidiInputSink* sink = nullptr;
    DeviceThru* thru = nullptr;  // the sink's, when it passes messages on in the cycle
    Ump::Decoder decoder;        // the process thread's own
};

/// What the process callback needs of an open output.
struct PipeWireOutputRoute {
    void* port = nullptr;
    PipeWireMidiFormat format = PipeWireMidiFormat::Bytes;
    CallbackSends sends;
    // The largest system exclusive the port's buffer takes, as the last cycle found it; 0
    // before the first.
    std::atomic<std::size_t> maxExclusiveSize{0};
    // Set as the output closes: the cycles then write only what waits in the ring, and thru
    // goes the window's way.
    std::atomic<bool> closing{false};
    // The process thread's own.
    Ump::Encoder encoder;
    std::array<std::uint8_t, DefaultMaxExclusiveSize> exclusiveCopy{};
};

/// What the process callback needs of the built-in synthesizer playing in the node.
struct PipeWireSynthRoute : SynthesizerCycle {
    void* left = nullptr;  // the filter's audio ports
    void* right = nullptr;
};
