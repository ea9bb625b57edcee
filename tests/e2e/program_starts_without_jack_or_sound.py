#!/usr/bin/python3
"""With no JACK server, no ALSA sequencer and no sound card the program still starts: the built-in
synthesizer, the only output, says once that there is no audio output, the setup dialog comes up,
and nothing is printed on stderr. That box comes once per run: not again at "Ok", which opens the
synthesizer again, nor when MIDI Setup is shown again, kept or (after "Cancel") loaded anew."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import MAIN, SETUP, Velmoro, check, run, visible_windows  # noqa: E402


def main():
    absent = f"velmoro-absent-{os.getpid()}"
    with Velmoro.start(env={"JACK_DEFAULT_SERVER": absent}) as app:
        # The one box that says why there is no sound; it comes before the dialog.
        box = app.wait_window(MAIN.title)
        app.keys(box, "Return")
        app.wait_window_gone(box)
        setup = app.wait_window(SETUP.title)
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window(MAIN.title)
        app.wait_window_gone(setup)

        def only_the_main_window(after):
            time.sleep(0.5)  # room for a message box to appear, if one were coming
            windows = visible_windows(MAIN.title, app.pid)
            check(windows == [main_window], f"after {after} more than the main window is up: "
                  f"{windows}")

        only_the_main_window("Ok")
        for button in ("CmdOk", "CmdCancel", "CmdOk"):
            app.keys(main_window, "alt+m", "s")
            setup = app.wait_window(SETUP.title)
            app.click(setup, *getattr(SETUP, button))
            app.wait_window_gone(setup)
            only_the_main_window(f"MIDI Setup, {button}")

        app.exit_quietly(main_window)
        print("started and ended without JACK, one box about sound in four openings, nothing on "
              "stderr")


if __name__ == "__main__":
    run(main)
