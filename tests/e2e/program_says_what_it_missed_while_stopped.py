#!/usr/bin/python3
"""The program is stopped (SIGSTOP) for two seconds in the middle of a stream into its JACK
input, then goes on. JACK does not tell a client what it missed (jackd runs a cycle of the
others now and then meanwhile; PipeWire runs them all): one message box says how long the
program did not run and that what arrived then may be lost (its words are MidiInput's, tested
with the port), then it keeps going, and ends with status 0 on SIGTERM. The JACK server goes on
answering other clients throughout: a client that was stopped must not wedge it."""

import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    MAIN, SETUP, Velmoro, check, jack_connections, run, visible_windows, wait_until
)
from exact_peer import ExactPeer  # noqa: E402


def run_once():
    """One run; None when it proves nothing (the machine's load made the program miss cycles
    amid the stream before it was stopped, which it says as it should), else what it printed."""
    with ExactPeer("velmoro-stopped-sender") as sender, Velmoro.start() as app:
        setup = app.wait_window(SETUP.title)
        # Loading opened the first source there is, the sender's output.
        check(wait_until(lambda: any(p.startswith("Velmoro") for p in
                                     jack_connections().get(sender.output_port, [])), 5.0),
              f"the program's input is not on the sender: {jack_connections()}")
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window(MAIN.title)
        app.wait_window_gone(setup)

        def boxes():
            return [w for w in visible_windows(MAIN.title, app.pid) if w != main_window]

        # 10 note-ons a cycle for about six seconds, on channel 2: a stream, and one that a
        # loaded machine's window thread keeps up with.
        flood = threading.Thread(target=lambda: sender.flood(10, 1100, channel=1), daemon=True)
        flood.start()
        time.sleep(1.0)
        if boxes():
            flood.join(20.0)
            return None
        os.kill(app.pid, signal.SIGSTOP)
        time.sleep(2.0)
        os.kill(app.pid, signal.SIGCONT)
        box = wait_until(boxes, 5.0)
        check(box, "no message box about what arrived while the program was stopped")
        flood.join(20.0)
        time.sleep(1.0)  # a second report would show now
        check(len(boxes()) == 1, f"{len(boxes())} message boxes")
        try:
            subprocess.run(["jack_lsp"], capture_output=True, timeout=5.0, check=True)
        except subprocess.TimeoutExpired:
            check(False, "the JACK server no longer answers its clients")
        check(app.process.poll() is None, "the program ended")
        app.keys(box[0], "Return")
        app.wait_window_gone(box[0])
        time.sleep(0.5)
        check(not boxes(), f"another box came after the first: {len(boxes())}")
        # Ended as a logout ends it, which does what File -> Exit does.
        app.process.terminate()
        code = app.wait_exit()
        check(code == 0, f"SIGTERM ended the program with {code}")
        stderr = app.stderr_text()
        check(stderr == "", f"the program printed on stderr: {stderr!r}")
        return "one box after two seconds stopped"


def main():
    runs = 3
    for attempt in range(1, runs + 1):
        said = run_once()
        if said is not None:
            print(said)
            return
        print(f"run {attempt} of {runs}: a box came before the program was stopped (the "
              "machine is busy enough to stall it amid the stream)", file=sys.stderr)
    check(False, f"a box came before the program was stopped, in each of {runs} runs: the "
                 "machine is too busy for this check")


if __name__ == "__main__":
    run(main)
