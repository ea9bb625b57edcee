#!/usr/bin/python3
"""The built program against a real JACK server and a peer client, played with the real pointer:
after "Ok" the peer has received exactly program change 0 and pan 64 on channel 1, and a drag
from key 0 over key 1 to key 2 gives the three notes and then their three releases, in order."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    MAIN, SETUP, Velmoro, check, client_geometry, jack_connections, run, wait_until, xdotool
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

        check(peer.wait_for(2, 5.0), f"start-up sent {peer.messages()}")
        peer.wait_quiet(0.3, 2.0)
        check(peer.messages() == [[0xC0, 0x00], [0xB0, 0x0A, 0x40]],
              f"start-up sent {peer.messages()}")

        _, _, _, height = client_geometry(main_window)
        menu_height = height - MAIN.CLIENT_HEIGHT
        start = MAIN.on_key(0, menu_height)
        app.point(main_window, *start)
        xdotool("mousedown", "1")
        time.sleep(0.05)
        path = []
        for index in (0, 1, 2):
            x, y = MAIN.on_key(index, menu_height)
            path += [(x, y), (x + 1, y)]  # enter the key, then move a little within it
        for x, y in path[1:]:  # --sync waits for a movement, so never to where the pointer is
            xdotool("mousemove", "--window", main_window, "--sync", str(x), str(y))
            time.sleep(0.05)
        xdotool("mouseup", "1")

        check(peer.wait_for(8, 5.0), f"the drag sent {peer.messages()[2:]}")
        peer.wait_quiet(0.3, 2.0)
        played = peer.messages()[2:]
        expected = [[0x90, 36, 100], [0x90, 37, 100], [0x90, 38, 100],
                    [0x90, 36, 0], [0x90, 37, 0], [0x90, 38, 0]]
        check(played == expected, f"the drag sent {played}, not {expected}")

        app.keys(main_window, "alt+f", "x")
        check(app.wait_exit(2.0) == 0, "File -> Exit did not end the program")
        print(f"menu bar {menu_height} px; the drag sent {played}")


if __name__ == "__main__":
    run(main)
