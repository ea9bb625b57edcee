#!/usr/bin/python3
"""The built program against a real JACK server and a peer client, played with the real pointer:
after "Ok" the peer has received exactly program change 0 and pan 64 on channel 1, and a drag
from key 0 over key 1 to key 2 gives the three notes and then their three releases, in order."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    SETUP, Velmoro, check, jack_connections, run, wait_until
)
from midi_peer import MidiPeer  # noqa: E402

# Run through pw-jack with --pipewire-jack: PipeWire's JACK turns a note-on of velocity 0 into a
# note-off of velocity 64 on its way to the peer. The program sends the note-on either way; the
# change is the server's.
PIPEWIRE_JACK = "--pipewire-jack" in sys.argv[1:]


def release(note):
    """A release the program sent, as the peer receives it."""
    return [0x80, note, 64] if PIPEWIRE_JACK else [0x90, note, 0]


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

        check(peer.wait_for(2, 5.0), f"start-up sent {peer.messages()}")
        peer.wait_quiet(0.3, 2.0)
        check(peer.messages() == [[0xC0, 0x00], [0xB0, 0x0A, 0x40]],
              f"start-up sent {peer.messages()}")

        app.drag_over_keys(main_window, (0, 1, 2))

        check(peer.wait_for(8, 5.0), f"the drag sent {peer.messages()[2:]}")
        peer.wait_quiet(0.3, 2.0)
        played = peer.messages()[2:]
        expected = [[0x90, 36, 100], [0x90, 37, 100], [0x90, 38, 100],
                    release(36), release(37), release(38)]
        check(played == expected, f"the drag sent {played}, not {expected}")

        app.keys(main_window, "alt+f", "x")
        check(app.wait_exit(2.0) == 0, "File -> Exit did not end the program")
        print(f"the drag sent {played}")


if __name__ == "__main__":
    run(main)
