#!/usr/bin/python3
"""The built program against a real JACK server and a peer client, played with the real pointer:
after "Ok" the peer has received exactly program change 0 and pan 64 on channel 1, and a drag
from key 0 over key 1 to key 2 gives the three notes and then their three releases, in order.
With --pipewire-jack (through pw-jack) the same on PipeWire's JACK (see check_startup and
as_received for what that server does to the stream)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    SETUP, Velmoro, as_received, check, check_startup, jack_connections, run, wait_until
)
from midi_peer import MidiPeer  # noqa: E402


def main():
    with MidiPeer("velmoro-e2e-keys") as peer, Velmoro.start() as app:
        setup = app.wait_window(SETUP.title)
        connected = wait_until(
            lambda: any(p.startswith("Velmoro") for p in jack_connections().get(peer.input_port, [])),
            5.0)
        check(connected, f"the program's output is not connected to the peer: {jack_connections()}")
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window("^Velmoro$")
        app.wait_window_gone(setup)

        before = len(check_startup(peer))

        app.drag_over_keys(main_window, (0, 1, 2))

        check(peer.wait_for(before + 6, 5.0), f"the drag sent {peer.messages()[before:]}")
        peer.wait_quiet(0.3, 2.0)
        played = peer.messages()[before:]
        expected = [as_received(m) for m in ([0x90, 36, 100], [0x90, 37, 100], [0x90, 38, 100],
                                             [0x90, 36, 0], [0x90, 37, 0], [0x90, 38, 0])]
        check(played == expected, f"the drag sent {played}, not {expected}")

        app.keys(main_window, "alt+f", "x")
        check(app.wait_exit() == 0, "File -> Exit did not end the program")
        print(f"the drag sent {played}")


if __name__ == "__main__":
    run(main)
