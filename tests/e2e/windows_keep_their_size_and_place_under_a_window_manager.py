#!/usr/bin/python3
"""The built program under a window manager (Openbox) that frames its windows: the setup dialog's
frame is centred on the screen within a pixel, and it comes back there; the main window's frame
has its outer corner at 80, 80 from its first showing on; its client area is 635 pixels wide
and of a fixed size, which the window manager can neither resize nor maximise."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    MAIN, SETUP, E2EError, Velmoro, atoms, check, client_geometry, frame_extents, frame_geometry,
    run, screen_size, size_hints, window_manager_runs, xdotool
)
from midi_peer import MidiPeer  # noqa: E402

FORBIDDEN_ACTIONS = {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                     "_NET_WM_ACTION_MAXIMIZE_VERT"}


def framed_places(window, settle=0.4, timeout=5.0):
    """Watches a window that has just appeared until it has been framed and has not moved for
    `settle` seconds; returns every frame place seen, in order, the last one where it stays."""
    seen = []
    deadline = time.monotonic() + timeout
    still_since = time.monotonic()
    while time.monotonic() < deadline:
        place = frame_geometry(window) if any(frame_extents(window)) else None
        if place is not None and (not seen or seen[-1] != place):
            seen.append(place)
            still_since = time.monotonic()
        if seen and time.monotonic() - still_since >= settle:
            return seen
        time.sleep(0.005)
    raise E2EError(f"window {window} not framed and still within {timeout} s: {seen}")


def frame_window(window):
    """The window manager's frame around a client window: its ancestor just below the root."""
    current = int(window)
    while True:
        tree = subprocess.run(["xwininfo", "-id", str(current), "-tree"], capture_output=True,
                              text=True, check=True, timeout=5).stdout
        root = int(re.search(r"Root window id: (0x[0-9a-f]+)", tree)[1], 16)
        parent = int(re.search(r"Parent window id: (0x[0-9a-f]+)", tree)[1], 16)
        if parent == root:
            return current
        current = parent


def places_from_its_mapping(events, frame):
    """The places a frame took from the moment it was mapped, from `xev -root -event
    substructure` output: where it was last put before mapping, then every move after."""
    places, mapped, before = [], False, None
    for block in events.split("\n\n"):
        if not re.search(rf"\bwindow {hex(frame)},", block):
            continue
        if block.startswith("MapNotify"):
            mapped = True
            if before is not None:
                places.append(before)
        elif block.startswith("ConfigureNotify"):
            match = re.search(r"\((-?\d+),(-?\d+)\)", block)
            place = (int(match[1]), int(match[2]))
            if not mapped:
                before = place
            elif not places or places[-1] != place:
                places.append(place)
    return places


def check_centred(place, screen, what):
    x, y, width, height = place
    off = (x + width / 2 - screen[0] / 2, y + height / 2 - screen[1] / 2)
    check(abs(off[0]) <= 1 and abs(off[1]) <= 1,
          f"{what}: frame {place} is {off} pixels off the centre of the {screen} screen")


def main():
    check(window_manager_runs(), "no window manager runs on the display (the wm fixture)")
    screen = screen_size()
    with MidiPeer("velmoro-e2e-wm"), Velmoro.start() as app:
        setup = app.wait_window(SETUP.title)
        setup_places = framed_places(setup)
        check_centred(setup_places[-1], screen, "the setup dialog")

        # Every move of every frame, as the X server reports it: polling would miss a frame
        # that shows at one place and is moved at once.
        xev = subprocess.Popen(["xev", "-root", "-event", "substructure"], stdout=subprocess.PIPE,
                               text=True)
        time.sleep(0.3)  # xev selects its events before the dialog closes
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window(MAIN.title)
        app.wait_window_gone(setup)
        main_places = framed_places(main_window)
        xev.terminate()
        mapped_at = places_from_its_mapping(xev.communicate(timeout=5)[0],
                                            frame_window(main_window))
        # The frame is known from the setup dialog by now: the window shows at its place at once.
        check(len(main_places) == 1, f"the main window moved after it showed: {main_places}")
        check(mapped_at == [(80, 80)],
              f"the main window's frame was mapped and moved at {mapped_at}, not only at 80, 80")
        x, y, width, height = main_places[0]
        check((x, y) == (80, 80), f"the main window's frame has its corner at {x}, {y}")

        client = client_geometry(main_window)
        check(client[2] == 635, f"the main window's client area is {client[2]} pixels wide")
        size = client[2:]
        minimum, maximum = size_hints(main_window)
        check(minimum == size and maximum == size,
              f"size hints: minimum {minimum}, maximum {maximum}, for a window of {size}")
        allowed = set(atoms(main_window, "_NET_WM_ALLOWED_ACTIONS"))
        check(allowed and not allowed & FORBIDDEN_ACTIONS,
              f"the window manager allows {sorted(allowed & FORBIDDEN_ACTIONS)}")

        # Asked to resize and to maximise, the window keeps its size and place.
        xdotool("windowsize", main_window, "835", "319")
        subprocess.run(["wmctrl", "-i", "-r", main_window, "-b",
                        "add,maximized_vert,maximized_horz"], check=True, timeout=5)
        time.sleep(0.5)
        check(client_geometry(main_window) == client,
              f"after resize and maximise requests the client area is "
              f"{client_geometry(main_window)}, not {client}")
        state = atoms(main_window, "_NET_WM_STATE")
        check(not [s for s in state if "MAXIMIZED" in s], f"window state {state}")

        # MIDI -> MIDI Setup shows the kept dialog again, where it was.
        app.keys(main_window, "alt+m", "s")
        setup = app.wait_window(SETUP.title)
        again = framed_places(setup)
        check(again == [setup_places[-1]],
              f"the setup dialog came back at {again}, not at {setup_places[-1]}")
        app.click(setup, *SETUP.CmdOk)
        app.wait_window_gone(setup)
        check(frame_geometry(main_window)[:2] == (80, 80),
              f"the main window moved to {frame_geometry(main_window)[:2]}")

        app.exit_quietly(main_window)
        print(f"screen {screen}; setup frame at {setup_places}; main frame {main_places[0]}, "
              f"client {client}; allowed {sorted(allowed)}")


if __name__ == "__main__":
    run(main)
