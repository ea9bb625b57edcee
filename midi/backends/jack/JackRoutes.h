#pragma once

#include "backends/CallbackSends.h"
#include "backends/MidiBackend.h"
#include "synth/SynthesizerCycle.h"

#include <jack/jack.h>

#include <atomic>
#include <cstddef>

class DeviceThru;

// What the process callback needs of what is open on the client. The window thread fills a route
// in before it attaches it; detaching hands it to the client, which frees it only once no cycle
// can reach it (JackClient::retire).

/// What the process callback needs of an open input.
struct JackInputRoute {
    jack_port_t* port = nullptr;
    MidiInputSink* sink = nullptr;
    DeviceThru* thru = nullptr;  // the sink's, when it passes messages on in the cycle
};

/// What the process callback needs of an open output.
struct JackOutputRoute {
    /// Cycles to wait after connecting before anything goes out: PipeWire's JACK drops what is
    /// written in the first cycles of a new connection. What is sent meanwhile waits in the ring.
    static constexpr int SettlingCycles = 3;

    jack_port_t* port = nullptr;
    CallbackSends sends;
    int settlingCycles = SettlingCycles;  // the process thread's
    // The largest event the port's buffer takes when empty, as the last cycle found it; 0
    // before the first.
    std::atomic<std::size_t> maxEventSize{0};
    // Set by the window thread as the output closes: the cycles then write only what waits in
    // the ring, and thru goes the window's way.
    std::atomic<bool> closing{false};
    // Whether the port's buffer holds events, as the last cycle left it. The server passes on
    // what the buffer holds in every cycle until one of ours clears it, also after we stopped
    // looking at the port: an output is let go of only once its buffer is empty.
    std::atomic<bool> holdsEvents{false};
};

/// What the process callback needs of the built-in synthesizer playing in the client.
struct JackSynthRoute : SynthesizerCycle {
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
};
