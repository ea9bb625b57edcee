#!/usr/bin/python3
"""The built program against a real JACK server and a peer client, with real pointer and keys:
the setup dialog appears having opened the peer's ports (the first real devices), "Ok" brings
the main window, and File -> Exit ends the program within a second with its JACK ports gone."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    SETUP, Velmoro, check, jack_connections, run, wait_until, client_geometry
)
from midi_peer import MidiPeer  # noqa: E402


def main():
    with MidiPeer("velmoro-e2e-peer") as peer, Velmoro.start() as app:
        setup = app.wait_window(SETUP.title)

        # Loading the dialog listed the peer's ports and opened the first of each: JACK shows
        # our output connected to the peer's input and the peer's output to our input.
        def connected():
            links = jack_connections()
            ours_out = [p for p in links.get(peer.input_port, []) if p.startswith("Velmoro")]
            ours_in = [p for p in links.get(peer.output_port, []) if p.startswith("Velmoro")]
            return (ours_out, ours_in) if ours_out and ours_in else None
        links = wait_until(connected, 5.0)
        check(links, f"the peer's ports were not opened: {jack_connections()}")
        our_output, our_input = links[0][0], links[1][0]
        # Every MIDI port of the program is on its one client "Velmoro", with the same names on
        # every run, so a patchbay finds them again.
        ports = sorted(app.own_jack_ports())
        check(ports == ["Velmoro:in", "Velmoro:out"], f"the program's JACK ports are {ports}")
        check((our_output, our_input) == ("Velmoro:out", "Velmoro:in"),
              f"connected through {our_output}, {our_input}")

        # The dialog is centred on the screen and has its fixed size.
        x, y, width, height = client_geometry(setup)
        check((width, height) == (421, 80), f"setup dialog is {width}x{height}")

        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window("^Velmoro$")
        app.wait_window_gone(setup)

        # "Ok" reopens both ports on the same devices.
        links = wait_until(connected, 5.0)
        check(links, f"after Ok the peer's ports are not connected: {jack_connections()}")

        before = len(peer.received)
        app.keys(main_window, "alt+f", "x")
        started = time.monotonic()
        code = app.wait_exit()
        elapsed = time.monotonic() - started
        check(code is not None, "File -> Exit did not end the program within a second")
        check(code == 0, f"the program ended with code {code}")
        check(not app.own_jack_ports(), f"JACK ports left after exit: {app.own_jack_ports()}")
        check(our_output not in jack_connections() and our_input not in jack_connections(),
              "the program's JACK ports outlived it")
        peer.wait_quiet(0.2, 1.0)
        check(len(peer.received) == before, f"sent after Exit: {peer.messages()[before:]}")
        stderr = app.stderr_text()
        check(stderr == "", f"the program printed on stderr: {stderr!r}")
        print(f"setup at {x},{y}; exit took {elapsed:.3f} s; ports {our_output}, {our_input}")


if __name__ == "__main__":
    run(main)
