#!/usr/bin/python3
"""A logout or `kill` (SIGTERM) ends the program the way File -> Exit does: at once, with exit
code 0, its JACK clients closed, and nothing sent after. Both while the setup dialog is up at
start-up and once the main window is shown; and in the middle of a drag on the keys, when the
notes still sounding get their releases, and nothing else, before the output closes."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    MAIN, SETUP, Velmoro, check, check_startup, jack_connections, run, wait_until, xdotool
)
from midi_peer import MidiPeer  # noqa: E402


def ours(links, port):
    return [p for p in links.get(port, []) if p.startswith("Velmoro")]


def end_by_sigterm(app, peer, where, releases=()):
    before = len(peer.received)
    app.process.send_signal(signal.SIGTERM)
    code = app.wait_exit()
    check(code is not None, f"SIGTERM {where} did not end the program within a second")
    check(code == 0, f"SIGTERM {where}: exit code {code}")
    check(not app.own_jack_ports(), f"JACK ports left after SIGTERM {where}")
    peer.wait_quiet(0.2, 1.0)
    after = peer.messages()[before:]
    check(after == list(releases), f"sent after SIGTERM {where}: {after}, not {list(releases)}")
    check(app.stderr_text() == "", f"printed on stderr: {app.stderr_text()!r}")


def main():
    with MidiPeer("velmoro-e2e-term") as peer:
        with Velmoro.start() as app:
            app.wait_window(SETUP.title)
            check(wait_until(lambda: ours(jack_connections(), peer.input_port), 5.0),
                  "the peer's input was not opened")
            end_by_sigterm(app, peer, "with the setup dialog up")

        with Velmoro.start() as app:
            setup = app.wait_window(SETUP.title)
            app.click(setup, *SETUP.CmdOk)
            app.wait_window("^Velmoro$")
            app.wait_window_gone(setup)
            time.sleep(0.2)
            end_by_sigterm(app, peer, "with the main window up")

    with MidiPeer("velmoro-e2e-term-drag") as peer:
        with Velmoro.start() as app:
            setup = app.wait_window(SETUP.title)
            app.click(setup, *SETUP.CmdOk)
            main_window = app.wait_window("^Velmoro$")
            app.wait_window_gone(setup)
            before = len(check_startup(peer))
            # The button goes down on key 0, the pointer jumps to key 2, and the button stays down.
            menu_height = MAIN.menu_height(main_window)
            app.point(main_window, *MAIN.on_key(0, menu_height))
            xdotool("mousedown", "1")
            try:
                x, y = MAIN.on_key(2, menu_height)
                xdotool("mousemove", "--window", main_window, "--sync", str(x), str(y))
                check(peer.wait_for(before + 2, 5.0), f"the drag sent {peer.messages()[before:]}")
                peer.wait_quiet(0.2, 1.0)
                played = peer.messages()[before:]
                check(played == [[0x90, 36, 100], [0x90, 38, 100]], f"the drag sent {played}")
                end_by_sigterm(app, peer, "during a drag", releases=([0x90, 36, 0], [0x90, 38, 0]))
            finally:
                xdotool("mouseup", "1")
    print("SIGTERM ends the program cleanly, during start-up, after it and during a drag")


if __name__ == "__main__":
    run(main)
