#!/usr/bin/python3
"""A JACK server that stops answering (SIGSTOP) does not hold the program: MIDI -> MIDI Setup's
"Ok" returns, each port saying once that the server does not answer, and File -> Exit then ends
the program within 2 s; SIGTERM does too, also before anything has found the server stalled. A
program started while the server is stalled still shows its setup dialog (the built-in
synthesizer, the only output then, keeps off the server rather than wait for it), and SIGTERM
ends it there. Runs a JACK server of its own, so that it can stop it."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    SETUP, PrivateJackServer, Velmoro, check, run, started_past_setup, visible_windows,
    wait_until
)
from exact_peer import ExactPeer  # noqa: E402

# The bound the program gives every exit, whatever the server does.
EXIT_WITHIN = 2.0


def ended_within(app, what):
    started = time.monotonic()
    code = app.wait_exit(EXIT_WITHIN + 3)
    took = time.monotonic() - started
    check(code is not None, f"{what} had not ended the program after {took:.1f} s")
    print(f"{what} with the server stopped: ended in {took:.2f} s, exit code {code}")
    check(took <= EXIT_WITHIN, f"{what} took {took:.2f} s")
    check(code == 0, f"{what}: exit code {code}")


def main():
    with PrivateJackServer() as server:
        peer = ExactPeer("velmoro-stall-peer")
        app, main_window = started_past_setup(peer)
        with app:
            server.stall()
            app.keys(main_window, "alt+m", "s")
            setup = app.wait_window(SETUP.title)
            started = time.monotonic()
            app.click(setup, *SETUP.CmdOk)
            check(wait_until(lambda: [w for w in visible_windows("^Velmoro$", app.pid)
                                      if w != main_window], 5.0),
                  "nothing said that the server does not answer")
            print(f"MIDI Setup -> Ok with the server stopped: the first box after "
                  f"{time.monotonic() - started:.2f} s")
            # Each port says it in a box of its own; the dialog goes once they are read.
            read = app.read_boxes(main_window, while_up=SETUP.title)
            check(not visible_windows(SETUP.title, app.pid),
                  "the setup dialog was still up after its boxes")
            time.sleep(1.0)
            read += app.read_boxes(main_window)
            print(f"Ok returned after {read} box(es)")
            app.keys(main_window, "alt+f", "x")
            ended_within(app, "File -> Exit")

        # Stopped before anything asked the server: SIGTERM's own closing finds it stalled.
        server.resume()
        peer.quit()
        peer = ExactPeer("velmoro-stall-peer2")
        app, main_window = started_past_setup(peer)
        with app:
            server.stall()
            time.sleep(0.2)
            app.process.send_signal(signal.SIGTERM)
            ended_within(app, "SIGTERM")
        server.resume()
        peer.quit()

        # Stalled before the program starts. Its own look for the server gives up at its bound;
        # the synthesizer's sound must not then try a JACK client of its own, which would wait
        # for the server for good (and hold the window with it).
        server.stall()
        with Velmoro.start() as app:
            started = time.monotonic()
            # The boxes that come before the dialog (no sound output answers here), then it.
            check(wait_until(lambda: visible_windows("^(Velmoro|MIDI Setup)$", app.pid), 15.0),
                  "no window 15 s after starting beside the stopped server")
            print(f"started with the server stopped: the first window after "
                  f"{time.monotonic() - started:.2f} s")
            app.read_boxes(None)
            app.wait_window(SETUP.title, timeout=15.0)
            app.process.send_signal(signal.SIGTERM)
            ended_within(app, "SIGTERM with the setup dialog up after starting beside it")
        server.resume()


if __name__ == "__main__":
    run(main)
