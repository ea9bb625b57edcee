#!/usr/bin/python3
"""A logout or `kill` (SIGTERM) ends the program the way File -> Exit does: at once, with exit
code 0, its JACK clients closed, and nothing sent after. Both while the setup dialog is up at
start-up and once the main window is shown."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import SETUP, Velmoro, check, jack_connections, run, wait_until  # noqa: E402
from midi_peer import MidiPeer  # noqa: E402


def ours(links, port):
    return [p for p in links.get(port, []) if p.startswith("Velmoro")]


def end_by_sigterm(app, peer, where):
    before = len(peer.received)
    app.process.send_signal(signal.SIGTERM)
    code = app.wait_exit()
    check(code is not None, f"SIGTERM {where} did not end the program within a second")
    check(code == 0, f"SIGTERM {where}: exit code {code}")
    check(not app.own_jack_ports(), f"JACK ports left after SIGTERM {where}")
    peer.wait_quiet(0.2, 1.0)
    check(len(peer.received) == before, f"sent after SIGTERM {where}: {peer.messages()[before:]}")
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
        print("SIGTERM ends the program cleanly, during start-up and after")


if __name__ == "__main__":
    run(main)
