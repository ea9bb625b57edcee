#!/usr/bin/python3
"""MIDI thru in the built program against a real JACK peer: a mixed sequence sent to the
program's input comes back from its output exactly as the thru rules say, in order, with the
selected channel's (channel 1's) controllers dropped and its program change sent by the patch
list once. File -> Exit then ends it with status 0.

Run through pw-jack with --pipewire-jack, the same holds on PipeWire's JACK, where the server
turns a note-on of velocity 0 into a note-off of velocity 64 on its way: the program passes what
it receives unchanged, the change is the server's (as_received)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    SETUP, Velmoro, as_received, check, check_startup, jack_connections, run, wait_until
)
from midi_peer import MidiPeer  # noqa: E402

SENT = [
    [0x90, 60, 100],   # note on, channel 1: passes, key 24 down
    [0x91, 62, 0],     # a release as a note on of velocity 0, channel 2: passes
    [0xB0, 7, 100],    # volume, channel 1: dropped
    [0xB1, 7, 100],    # volume, channel 2: passes
    [0xF8],            # timing clock: one byte
    [0xC0, 5],         # program change, channel 1: the patch list sends it
    [0xC1, 3],         # program change, channel 2: passes
    [0xE0, 0, 64],     # pitch bend, channel 1: passes
    [0xB0, 10, 0],     # pan, channel 1: dropped
    [0x80, 60, 0],     # note off, channel 1: passes
    [0xD0, 40],        # aftertouch, channel 1: passes
    [0xFE],            # active sensing: one byte
    [0xC0, 5],         # the entry already shown: still once
]
EXPECTED = [
    [0x90, 60, 100], as_received([0x91, 62, 0]), [0xB1, 7, 100], [0xF8], [0xC0, 5], [0xC1, 3],
    [0xE0, 0, 64], [0x80, 60, 0], [0xD0, 40], [0xFE], [0xC0, 5],
]


def main():
    with MidiPeer("velmoro-thru-peer") as peer, Velmoro.start() as app:
        setup = app.wait_window(SETUP.title)

        def connected():
            links = jack_connections()
            return (any(p.startswith("Velmoro") for p in links.get(peer.input_port, []))
                    and any(p.startswith("Velmoro") for p in links.get(peer.output_port, [])))
        check(wait_until(connected, 5.0), f"the peer's ports were not opened: {jack_connections()}")
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window("^Velmoro$")
        app.wait_window_gone(setup)
        check(wait_until(connected, 5.0), "after Ok the peer's ports are not connected")
        before = len(check_startup(peer))

        peer.send(SENT)
        peer.wait_for(before + len(EXPECTED), 5.0)
        peer.wait_quiet(0.3, 5.0)
        got = peer.messages()[before:]
        check(got == EXPECTED, f"thru sent {got}, expected {EXPECTED}")
        check(app.process.poll() is None, "the program ended")
        app.keys(main_window, "alt+f", "x")
        code = app.wait_exit()
        check(code == 0, f"File -> Exit ended the program with {code}")
        print(f"passed through: {got}")


if __name__ == "__main__":
    run(main)
