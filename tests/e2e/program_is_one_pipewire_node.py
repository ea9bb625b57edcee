#!/usr/bin/python3
"""Started plainly on a PipeWire desktop (no JACK server), Velmoro is one PipeWire node named
"Velmoro": the setup dialog has opened a peer node's MIDI ports natively, pw-cli lists the node
once with the program's name and icon, pw-link shows its ports linked to the peer's, and a note
played on the keyboard reaches the peer."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import SETUP, Velmoro, check, run, wait_until  # noqa: E402

PEER = "velmoro-e2e-peer"


def output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True, timeout=10).stdout


def main():
    peer = subprocess.Popen([os.environ["VELMORO_PIPEWIRE_PEER"], PEER], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        check(peer.stdout.readline().strip() == "ready", "the peer node did not start")
        absent = f"velmoro-absent-{os.getpid()}"
        with Velmoro.start(env={"JACK_DEFAULT_SERVER": absent}) as app:
            setup = app.wait_window(SETUP.title)
            # The dialog's loading opened the first real devices: the peer's ports.
            links = wait_until(lambda: "Velmoro:in" in output("pw-link", "-l") and
                               "Velmoro:out" in output("pw-link", "-l"), 5.0)
            check(links, f"Velmoro's ports are not linked: {output('pw-link', '-l')}")
            listing = output("pw-link", "-l")
            check(f"Velmoro:in\n  |<- {PEER}:send" in listing, listing)
            check(f"Velmoro:out\n  |-> {PEER}:receive" in listing, listing)
            nodes = output("pw-cli", "ls", "Node")
            check(nodes.count('node.name = "Velmoro"') == 1, f"not one node Velmoro: {nodes}")
            check('"application.icon-name": "velmoro"' in output("pw-dump", "Velmoro"),
                  "the node does not carry the program's icon")
            app.click(setup, *SETUP.CmdOk)
            main_window = app.wait_window("^Velmoro$")
            app.wait_window_gone(setup)
            time.sleep(0.3)
            app.drag_over_keys(main_window, (0,))
            got = wait_until(lambda: peer.stdout.readline().startswith("recv 90"), 5.0)
            check(got, "the keyboard's note did not reach the peer")
            app.exit_quietly(main_window)
    finally:
        peer.kill()
        peer.wait()
    print("one node Velmoro, linked to the peer natively")


if __name__ == "__main__":
    run(main)
