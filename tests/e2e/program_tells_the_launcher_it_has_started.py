#!/usr/bin/python3
"""Started by a desktop launcher that waits for it (a startup notice in DESKTOP_STARTUP_ID, as
the program's desktop entry asks for), the program tells the desktop that it has started once
its first window is up, so that the launcher's busy pointer ends; and it still finds the JACK
server the environment names while the toolkit takes the notice out of the environment. Without
a notice it tells the desktop nothing."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import SETUP, Velmoro, check, run, wait_until  # noqa: E402

Begin = "_NET_STARTUP_INFO_BEGIN"


def notices_while(env):
    """The startup notices sent to the root window while the program starts with env."""
    with tempfile.NamedTemporaryFile(mode="r") as seen:
        watcher = subprocess.Popen(["xev", "-root", "-event", "property"],
                                   stdout=open(seen.name, "w"), stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)  # until it listens
            with Velmoro.start(env=env) as app:
                app.wait_window(SETUP.title)
                check(app.own_jack_ports(), "no JACK port of the program's on the test server")
                # The notice goes once the window is mapped: a moment for it to arrive.
                wait_until(lambda: Begin in open(seen.name).read(), 2.0)
        finally:
            watcher.terminate()
            watcher.wait(5)
        return open(seen.name).read().count(Begin)


def main():
    given = notices_while({"DESKTOP_STARTUP_ID": "velmoro-e2e-launch_TIME1000"})
    check(given >= 1, "started with a startup notice, the program told the desktop nothing")
    none = notices_while({"DESKTOP_STARTUP_ID": None})
    check(none == 0, f"started without a startup notice, it sent {none}")


if __name__ == "__main__":
    run(main)
