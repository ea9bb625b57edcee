#!/usr/bin/python3
"""The JACK server stops under the program's ports (one box for each, one at a time), then runs
again with another peer: MIDI -> MIDI Setup's "Ok", whose lists still name the device that went,
says for each port that it could not open it, though that device's failure was shown before; the
program stays up and File -> Exit ends it. Runs a JACK server of its own, so that it can stop
it."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    SETUP, PrivateJackServer, check, run, started_past_setup, visible_windows, wait_until
)
from exact_peer import ExactPeer  # noqa: E402


def main():
    with PrivateJackServer() as server:
        peer = ExactPeer("velmoro-before")
        app, main_window = started_past_setup(peer)
        with app:
            def boxes():
                return [w for w in visible_windows("^Velmoro$", app.pid) if w != main_window]
            server.stop()
            check(wait_until(boxes, 5.0), "no box after the server stopped")
            time.sleep(1.0)
            # One box at a time: the second port's report waits for the first box to close.
            check(len(boxes()) == 1, f"{len(boxes())} boxes at once after the server stopped")
            stopped = app.read_boxes(main_window)
            print(f"the server stopped: {stopped} box(es)")
            check(stopped == 2, f"{stopped} boxes after the server stopped")

            server.start()
            newcomer = ExactPeer("velmoro-after")
            app.keys(main_window, "alt+m", "s")
            setup = app.wait_window(SETUP.title)
            app.click(setup, *SETUP.CmdOk)
            check(wait_until(boxes, 5.0), "Ok on the device that went said nothing")
            read = app.read_boxes(main_window, while_up=SETUP.title)
            check(not visible_windows(SETUP.title, app.pid), "the setup dialog stayed up")
            # The output's box comes from the event loop once the dialog has gone.
            deadline = time.monotonic() + 5.0
            while read < 2 and time.monotonic() < deadline:
                wait_until(boxes, 0.5)
                read += app.read_boxes(main_window)
            time.sleep(1.0)  # any further box would show now
            read += app.read_boxes(main_window)
            print(f"Ok after the server came back: {read} box(es)")
            check(read == 2, f"{read} boxes, not one for each port")
            check(app.process.poll() is None, "the program ended")
            app.exit_quietly(main_window)
            newcomer.quit()


if __name__ == "__main__":
    run(main)
