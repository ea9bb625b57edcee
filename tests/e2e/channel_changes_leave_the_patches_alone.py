#!/usr/bin/python3
"""Moving the channel bar sends a program change only when the patch list's entry changes: from
channel 1 to 2 and 3, all on patch 0, nothing is sent, so whatever another source set on those
channels of the synthesizer stays. After program change 7 arrives on channel 3, going to 2 sends
program change 0 on channel 2, and going back to 3 sends 7 on channel 3."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import MAIN, SETUP, Velmoro, check, jack_connections, run, wait_until  # noqa: E402
from midi_peer import MidiPeer  # noqa: E402


def main():
    with MidiPeer("velmoro-e2e-channels") as peer, Velmoro.start() as app:
        setup = app.wait_window(SETUP.title)
        check(wait_until(lambda: any(p.startswith("Velmoro") for p in jack_connections().get(
            peer.output_port, [])), 5.0), f"the peer's output was not opened: {jack_connections()}")
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window(MAIN.title)
        app.wait_window_gone(setup)
        check(peer.wait_for(2, 5.0), f"start-up sent {peer.messages()}")
        peer.wait_quiet(0.3, 2.0)
        start = len(peer.received)

        def sent_since(mark):
            peer.wait_quiet(0.4, 3.0)
            return peer.messages()[mark:]

        # The patch list has the focus; the channel bar comes next in the focus order.
        app.keys(main_window, "Tab", "Right", "Right")
        check(sent_since(start) == [], f"channels 2 and 3 sent {sent_since(start)}")

        mark = len(peer.received)
        peer.send([[0xC2, 7]])  # program change 7 on channel 3, the one selected
        check(peer.wait_for(mark + 1, 5.0), "the program change did not come through")
        check(sent_since(mark) == [[0xC2, 7]], f"program change 7 gave {sent_since(mark)}")

        mark = len(peer.received)
        app.keys(main_window, "Left")
        check(sent_since(mark) == [[0xC1, 0]], f"going to channel 2 sent {sent_since(mark)}")
        mark = len(peer.received)
        app.keys(main_window, "Right")
        check(sent_since(mark) == [[0xC2, 7]], f"back on channel 3 sent {sent_since(mark)}")

        app.keys(main_window, "alt+f", "x")
        check(app.wait_exit() == 0, "File -> Exit did not end the program")
        print("channels 2 and 3 quiet; 193 0 and 194 7 once the patches differed")


if __name__ == "__main__":
    run(main)
