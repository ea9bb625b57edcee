#!/usr/bin/python3
"""A synthesizer chosen in MIDI Setup plays what the window shows: with "Gunshot" chosen and the
pan bar at the far left on channel 1, "Ok" moving the output to a second peer sends that peer
program change 127 and pan 0, once, and nothing else; the first peer gets nothing more."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import MAIN, SETUP, Velmoro, check, jack_connections, run, wait_until  # noqa: E402
from midi_peer import MidiPeer  # noqa: E402


def ours(peer):
    return any(p.startswith("Velmoro") for p in jack_connections().get(peer.input_port, []))


def main():
    with MidiPeer("velmoro-e2e-state-a") as a, MidiPeer("velmoro-e2e-state-b") as b, \
            Velmoro.start() as app:
        setup = app.wait_window(SETUP.title)
        check(wait_until(lambda: ours(a) or ours(b), 5.0),
              f"no peer's input was opened: {jack_connections()}")
        first, second = (a, b) if ours(a) else (b, a)
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window(MAIN.title)
        app.wait_window_gone(setup)
        check(first.wait_for(2, 5.0), f"start-up sent {first.messages()}")

        # The patch list has the focus: End chooses "Gunshot"; four tabs on, Home puts the pan
        # bar at the far left.
        app.keys(main_window, "End", "Tab", "Tab", "Tab", "Tab", "Home")
        check(first.wait_for(4, 5.0), f"the window sent {first.messages()}")
        first.wait_quiet(0.3, 2.0)
        check(first.messages()[2:] == [[0xC0, 127], [0xB0, 10, 0]],
              f"the patch and the pan sent {first.messages()[2:]}")
        mark = len(first.received)

        # MIDI Setup: the output list is next after the input list; Down chooses the other peer.
        app.keys(main_window, "alt+m", "s")
        setup = app.wait_window(SETUP.title)
        app.keys(setup, "Tab", "Down")
        app.click(setup, *SETUP.CmdOk)
        app.wait_window_gone(setup)
        check(wait_until(lambda: ours(second), 5.0),
              f"the second peer's input was not opened: {jack_connections()}")
        check(second.wait_for(2, 5.0), f"the new output got {second.messages()}")
        second.wait_quiet(0.4, 3.0)
        got = second.messages()
        check(got == [[0xC0, 127], [0xB0, 10, 0]], f"the new output got {got}")
        first.wait_quiet(0.2, 1.0)
        check(first.messages()[mark:] == [], f"the old output got {first.messages()[mark:]}")

        app.exit_quietly(main_window)
        print(f"the new output got {got}")


if __name__ == "__main__":
    run(main)
