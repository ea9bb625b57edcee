#!/usr/bin/python3
"""The built program's Help menu, driven from the keyboard: "&Email..." hands the mailto: address
to the desktop's opener (an xdg-open stand-in first on PATH records what it is given), and
"&About..." shows the about box at its place, hidden by its button and shown again as the same
window. Every window carries the program's 16 x 16 icon. When the opener finds no handler (it
exits 3, as xdg-open does with no browser), "Online &Help..." gives one box, and a working
opener none."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (SETUP, Velmoro, check, run, wait_until, client_geometry,  # noqa: E402
                     visible_windows)

ABOUT_TITLE = r"^About Velmoro\.\.\.$"
# Command1 "Velmoro!" at 6915, 3240 twips, 1065 x 315.
ABOUT_COMMAND1 = ((6915 + 1065 // 2) // 15, (3240 + 315 // 2) // 15)


def icon_size(window):
    """The size of the window's _NET_WM_ICON, as xprop reports it ("16 x 16"), or None."""
    result = subprocess.run(["xprop", "-id", window, "_NET_WM_ICON"], capture_output=True,
                            text=True, check=False)
    for line in result.stdout.splitlines():
        if "Icon (" in line:
            return line.split("Icon (", 1)[1].split(")", 1)[0]
    return None


def opener_stand_in(directory):
    """An xdg-open that appends each argument it gets to a file, then fails as xdg-open does
    with no handler while the file "no-handler" exists; returns the record's path."""
    record = os.path.join(directory, "opened")
    no_handler = os.path.join(directory, "no-handler")
    script = os.path.join(directory, "xdg-open")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{record}'; done\n"
                f"[ -e '{no_handler}' ] && exit 3\n"
                f"exit 0\n")
    os.chmod(script, 0o755)
    return record


def opened(record):
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as f:
        return f.read().splitlines()


def app_boxes(app, main_window):
    """The program's message boxes on screen."""
    return [w for w in visible_windows("^Velmoro$", app.pid) if w != main_window]


def main():
    with tempfile.TemporaryDirectory(prefix="velmoro-opener-") as stand_in:
        record = opener_stand_in(stand_in)
        path = stand_in + os.pathsep + os.environ.get("PATH", "")
        with Velmoro.start(env={"PATH": path}) as app:
            setup = app.wait_window(SETUP.title)
            check(icon_size(setup) == "16 x 16", f"setup dialog icon: {icon_size(setup)}")
            app.click(setup, *SETUP.CmdOk)
            main_window = app.wait_window("^Velmoro$")
            app.wait_window_gone(setup)
            check(icon_size(main_window) == "16 x 16", f"main window icon: {icon_size(main_window)}")

            app.keys(main_window, "alt+h", "e")
            check(wait_until(lambda: opened(record), 5.0),
                  "choosing Help -> Email asked xdg-open for nothing")
            time.sleep(0.3)  # a second request would show up by now
            check(opened(record) == ["mailto:velmoro@example.org"],
                  f"xdg-open was given {opened(record)}")

            app.keys(main_window, "alt+h", "a")
            about = app.wait_window(ABOUT_TITLE)
            # Its client area (the inside, below the title bar) at its place, framed or not.
            geometry = client_geometry(about)
            check(geometry == (86, 178, 536, 239), f"about box at {geometry}")
            check(icon_size(about) == "16 x 16", f"about box icon: {icon_size(about)}")
            check(opened(record) == ["mailto:velmoro@example.org"], "About opened an address")

            app.click(about, *ABOUT_COMMAND1)
            app.wait_window_gone(about)
            app.keys(main_window, "alt+h", "a")
            again = app.wait_window(ABOUT_TITLE)
            check(again == about, f"the hidden about box came back as window {again}, not {about}")
            check(client_geometry(again) == geometry,
                  f"the about box came back at {client_geometry(again)}, not {geometry}")

            # With no handler: one box (the manual's address in it is read by the window's own
            # test), and only for the entry that failed.
            check(app.read_boxes(main_window, timeout=0.5) == 0, "a box came while opening worked")
            with open(os.path.join(stand_in, "no-handler"), "w", encoding="utf-8"):
                pass
            app.keys(main_window, "alt+h", "h")
            check(wait_until(lambda: len(opened(record)) == 2, 5.0),
                  f"Online Help asked xdg-open for nothing: {opened(record)}")
            manual = opened(record)[1]
            check(manual.startswith("file:///") and manual.endswith("/manual.html"),
                  f"Online Help opened {manual}")
            check(wait_until(lambda: app_boxes(app, main_window), 5.0),
                  "Online Help with no handler showed no box")
            time.sleep(0.5)  # a second box would be up by now
            boxes = app_boxes(app, main_window)
            check(len(boxes) == 1, f"{len(boxes)} boxes for one address that did not open")
            check(app.read_boxes(main_window) == 1, "the box did not close")

            app.exit_quietly(main_window)
            print(f"xdg-open got {opened(record)}; about box at {geometry}; "
                  f"with no handler, {len(boxes)} box for {manual}")


if __name__ == "__main__":
    run(main)
