#!/usr/bin/python3
"""Under a window manager, the input's peer quits in the middle of a keyboard drag: one message
box comes up and takes the button's release. Once it is closed, the next press on a key is a
new drag that sounds its note at once, and its release there lets go of every note held. "Ok" in
MIDI Setup on the vanished input says so once more, and a second "Ok" not again."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    MAIN, SETUP, Velmoro, check, client_geometry, jack_connections, run, visible_windows,
    wait_until, window_manager_runs, xdotool
)
from midi_peer import MidiPeer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    check(window_manager_runs(), "no window manager runs on the display (the wm fixture)")
    # The recorder is the only output device and the quitter the only input, so that the
    # quitter's end is the input's failure alone.
    with MidiPeer("velmoro-e2e-recorder", want_output=False) as recorder:
        quitter = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "midi_peer.py"), "--name", "velmoro-e2e-quitter",
             "--hold", "--no-input", "--out", os.devnull],
            stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            check(quitter.stderr.readline().strip() == "ready", "the quitting peer did not start")
            with Velmoro.start() as app:
                play(app, recorder, quitter)
        finally:
            quitter.kill()
            quitter.wait()


def play(app, recorder, quitter):
    setup = app.wait_window(SETUP.title)
    check(wait_until(lambda: any(p.startswith("Velmoro") for p in jack_connections().get(
        "velmoro-e2e-quitter-out:out", [])), 5.0),
        f"the program's input is not on the quitter: {jack_connections()}")
    app.click(setup, *SETUP.CmdOk)  # the dialog is kept, with the quitter in its list
    main_window = app.wait_window(MAIN.title)
    app.wait_window_gone(setup)
    check(recorder.wait_for(2, 5.0), f"start-up sent {recorder.messages()}")

    def boxes():
        return [w for w in visible_windows(MAIN.title, app.pid) if w != main_window]

    menu_height = client_geometry(main_window)[3] - MAIN.CLIENT_HEIGHT
    key0, key2, key4 = (MAIN.on_key(i, menu_height) for i in (0, 2, 4))
    app.point(main_window, *key0)
    xdotool("mousedown", "1")
    for x, y in ((key0[0] + 1, key0[1]), key2):
        time.sleep(0.05)
        xdotool("mousemove", "--window", main_window, "--sync", str(x), str(y))
    check(recorder.wait_for(4, 5.0), f"the drag sent {recorder.messages()[2:]}")

    quitter.kill()  # the input's device vanishes while the button is down
    quitter.wait()
    box = wait_until(boxes, 5.0)
    check(box, "no message box after the input's peer quit")
    xdotool("mouseup", "1")  # over the box, which blocks the main window
    app.keys(box[0], "Return")
    app.wait_window_gone(box[0])

    # A plain click on key 4: a new drag, which adds its note and drops everything held.
    app.click(main_window, *key4)
    check(recorder.wait_for(8, 5.0), f"after the box the keyboard sent {recorder.messages()[4:]}")
    recorder.wait_quiet(0.3, 2.0)
    played = recorder.messages()[2:]
    expected = [[0x90, 36, 100], [0x90, 38, 100], [0x90, 40, 100],
                [0x90, 36, 0], [0x90, 38, 0], [0x90, 40, 0]]
    check(played == expected, f"the keyboard sent {played}, not {expected}")

    # "Ok" tries the device that is gone: one box says so, naming it; a second "Ok" on it adds
    # none.
    for ok, boxes_expected in ((1, 1), (2, 0)):
        app.keys(main_window, "alt+m", "s")
        setup = app.wait_window(SETUP.title)
        app.click(setup, *SETUP.CmdOk)
        read = app.read_boxes(main_window, while_up=SETUP.title, timeout=5.0)
        app.wait_window_gone(setup)
        time.sleep(0.5)  # a further box would show by now
        read += app.read_boxes(main_window, timeout=1.0)
        check(read == boxes_expected, f"{read} message boxes after MIDI Setup's Ok number {ok}")

    app.keys(main_window, "alt+f", "x")
    check(app.wait_exit() == 0, "File -> Exit did not end the program")
    print(f"one box; the keyboard sent {played}")


if __name__ == "__main__":
    run(main)
