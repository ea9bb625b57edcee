#!/usr/bin/python3
"""With no JACK server, no ALSA sequencer and no sound card the program still starts: the built-in
synthesizer, the only output, says once that there is no audio output, the setup dialog comes up,
nothing is printed on stderr, "Cancel" brings the main window and File -> Exit ends the program."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import SETUP, Velmoro, check, run, visible_windows  # noqa: E402


def main():
    absent = f"velmoro-absent-{os.getpid()}"
    with Velmoro.start(env={"JACK_DEFAULT_SERVER": absent}) as app:
        # The one box that says why there is no sound; it comes before the dialog.
        box = app.wait_window("^Velmoro$")
        app.keys(box, "Return")
        app.wait_window_gone(box)
        setup = app.wait_window(SETUP.title)
        app.click(setup, *SETUP.CmdCancel)
        main_window = app.wait_window("^Velmoro$")
        time.sleep(0.3)  # room for a message box to appear, if one were coming
        windows = visible_windows("^Velmoro$", app.pid)
        check(windows == [main_window], f"more than the main window is up: {windows}")
        app.keys(main_window, "alt+f", "x")
        code = app.wait_exit(1.0)
        check(code == 0, f"File -> Exit: exit code {code}")
        stderr = app.stderr_text()
        check(stderr == "", f"printed on stderr without JACK: {stderr!r}")
        print("started and ended without JACK, one box about sound, nothing on stderr")


if __name__ == "__main__":
    run(main)
