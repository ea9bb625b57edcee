#!/usr/bin/python3
"""A JACK server that stops answering (SIGSTOP) does not hold the program: MIDI -> MIDI Setup's
"Ok" returns and says that the server does not answer, and File -> Exit then ends the program
within 2 s; SIGTERM does too, also before anything has found the server stalled. Runs a JACK
server of its own, so that it can stop it."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import SETUP, Velmoro, check, run, visible_windows, wait_until  # noqa: E402
from exact_peer import ExactPeer  # noqa: E402

# The bound the program gives every exit, whatever the server does.
EXIT_WITHIN = 2.0


def start_server():
    # Named after the shared test server: JACK's registry of servers has eight places and frees
    # one left by a killed server only when a server of that name starts again.
    jackd = subprocess.Popen(["jackd", "--no-realtime", "-n", os.environ["JACK_DEFAULT_SERVER"],
                              "-d", "dummy", "-r", "48000", "-p", "256"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    waited = subprocess.run(["jack_wait", "-w", "-t", "15"], capture_output=True, timeout=20)
    check(waited.returncode == 0 and jackd.poll() is None, "the private jackd did not start")
    return jackd


def stop_server(jackd):
    jackd.send_signal(signal.SIGCONT)
    jackd.terminate()  # a killed server would keep its place in JACK's registry
    try:
        jackd.wait(10)
    except subprocess.TimeoutExpired:
        jackd.kill()
        jackd.wait(5)


def started_on(peer):
    """The program with both ports on the peer, past its setup dialog's "Ok"."""
    app = Velmoro.start()
    setup = app.wait_window(SETUP.title)
    app.click(setup, *SETUP.CmdOk)
    main_window = app.wait_window("^Velmoro$")
    app.wait_window_gone(setup)
    check(peer.wait_for(2, 5.0), "the start-up messages did not reach the peer")
    return app, main_window


def ended_within(app, what):
    started = time.monotonic()
    code = app.wait_exit(EXIT_WITHIN + 3)
    took = time.monotonic() - started
    check(code is not None, f"{what} had not ended the program after {took:.1f} s")
    print(f"{what} with the server stopped: ended in {took:.2f} s, exit code {code}")
    check(took <= EXIT_WITHIN, f"{what} took {took:.2f} s")
    check(code == 0, f"{what}: exit code {code}")


def main():
    os.environ["JACK_DEFAULT_SERVER"] += "-private"
    jackd = start_server()
    try:
        peer = ExactPeer("velmoro-stall-peer")
        app, main_window = started_on(peer)
        with app:
            os.kill(jackd.pid, signal.SIGSTOP)
            app.keys(main_window, "alt+m", "s")
            setup = app.wait_window(SETUP.title)
            started = time.monotonic()
            app.click(setup, *SETUP.CmdOk)

            def boxes():
                return [w for w in visible_windows("^Velmoro$", app.pid) if w != main_window]
            check(wait_until(boxes, 5.0), "nothing said that the server does not answer")
            print(f"MIDI Setup -> Ok with the server stopped: the first box after "
                  f"{time.monotonic() - started:.2f} s")
            # Each port says it in a box of its own; the dialog goes once they are read.
            shown = 0
            deadline = time.monotonic() + 15.0
            while visible_windows(SETUP.title, app.pid) and time.monotonic() < deadline:
                up = boxes()
                if up:
                    shown += 1
                    app.keys(up[-1], "Return")  # the one shown last is on top
                    app.wait_window_gone(up[-1])
                time.sleep(0.3)
            check(not visible_windows(SETUP.title, app.pid),
                  "the setup dialog was still up after its boxes")
            time.sleep(1.0)
            for box in reversed(boxes()):
                shown += 1
                app.keys(box, "Return")
                app.wait_window_gone(box)
            print(f"Ok returned after {shown} box(es)")
            app.keys(main_window, "alt+f", "x")
            ended_within(app, "File -> Exit")

        # Stopped before anything asked the server: SIGTERM's own closing finds it stalled.
        os.kill(jackd.pid, signal.SIGCONT)
        peer.quit()
        peer = ExactPeer("velmoro-stall-peer2")
        app, main_window = started_on(peer)
        with app:
            os.kill(jackd.pid, signal.SIGSTOP)
            time.sleep(0.2)
            app.process.send_signal(signal.SIGTERM)
            ended_within(app, "SIGTERM")
        os.kill(jackd.pid, signal.SIGCONT)
        peer.quit()
    finally:
        stop_server(jackd)


if __name__ == "__main__":
    run(main)
