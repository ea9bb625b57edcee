#!/usr/bin/python3
"""On a bare ALSA system (the ALSA guest: a sound card, no PipeWire, PulseAudio or JACK), the
built-in synthesizer plays through ALSA: chosen in the setup dialog, its sound goes to the default
device (the loopback's playback side, which the program opens itself), and a keyboard drag and
"Click Test" are recorded on the loopback's capture side at the level heard under PipeWire.

Runs inside the guest (alsa_guest.sh run)."""

import array
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
from e2e_lib import (MAIN, SETUP, TIMGM6MB, Velmoro, check, run, sound_font_env,  # noqa: E402
                     visible_windows, wait_until)
from synthesizer_is_heard_through_pipewire import (  # noqa: E402
    LOUD_ENOUGH_DBFS, RATE, SILENT_DBFS, Recording, dbfs, record_around)

# The loopback's playback side is the guest's default device; its capture side plays it back.
PLAYBACK_STATUS = "/proc/asound/Loopback/pcm0p/sub0/status"
CAPTURE = "plughw:Loopback,1,0"
# Under emulation a drag takes seconds (each pointer step is a program started in the guest), so
# its notes sound one after another instead of together as on a desktop, and it peaks at one
# note's level (about -21 dBFS): it must be heard clearly. Click Test's single note is held to
# the level heard under PipeWire.
HEARD_DBFS = -30.0
# The SoundFont loads on a thread of its own once the synthesizer is chosen; under emulation, on a
# fast host, a drag can end before it is ready, and notes kept until then all start and end at
# once. The first Click Test waits for it, however long loading takes.
READY_TIMEOUT = 60.0


class LoopbackRecording(Recording):
    """Records the loopback's capture side as 32-bit float stereo while it lives."""
    COMMAND = ["arecord", "-q", "-D", CAPTURE, "-t", "raw", "-f", "FLOAT_LE", "-c", "2",
               "-r", str(RATE), "--buffer-time=40000"]


def audio_servers():
    """The sound servers that run (none should, on a bare ALSA system)."""
    out = subprocess.run(["ps", "-eo", "comm="], capture_output=True, text=True, check=True).stdout
    return sorted({name for name in out.split()
                   if name in ("pipewire", "pipewire-pulse", "wireplumber", "pulseaudio",
                               "jackd", "jackdbus")})


def playback_owner():
    """The pid of the process that plays on the loopback's playback side, or None."""
    with open(PLAYBACK_STATUS, encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() == "owner_pid":
                return int(value)
    return None


def level_since(recording, offset):
    """The level (dBFS) of what the recording holds from byte offset on."""
    with open(recording.path, "rb") as f:
        f.seek(offset)
        data = f.read()
    samples = array.array("f")
    samples.frombytes(data[:len(data) - len(data) % 4])
    return dbfs(samples)


def wait_until_ready(app, main_window):
    """Sends Click Test and waits until it is heard and has died away again; returns the seconds
    until it was heard."""
    started = time.monotonic()
    recording = LoopbackRecording()
    try:
        offset = os.path.getsize(recording.path)
        menu_height = MAIN.menu_height(main_window)
        app.click(main_window, *MAIN.click_test(menu_height))
        heard = wait_until(lambda: level_since(recording, offset) >= HEARD_DBFS, READY_TIMEOUT,
                           interval=0.1)
        took = time.monotonic() - started
        check(heard, f"Click Test was not heard within {READY_TIMEOUT:.0f} s of the first press; "
                     f"stderr: {app.stderr_text()!r}")
        half_second = RATE * 2 * 4 // 2

        def quiet():
            end = os.path.getsize(recording.path)
            return end - half_second > offset and \
                level_since(recording, end - half_second) < SILENT_DBFS
        check(wait_until(quiet, 10.0, interval=0.1), "Click Test's note never died away")
    finally:
        recording.stop()
    return took


def main():
    check(not audio_servers(), f"sound servers run in the guest: {audio_servers()}")
    with Velmoro.start(env=sound_font_env(TIMGM6MB)) as app:
        # The guest's raw MIDI cards are real outputs, so the dialog has chosen the first of
        # them: choose the built-in synthesizer, the first entry, from the keyboard.
        setup = app.wait_window(SETUP.title, timeout=60.0)
        app.keys(setup, "Tab", "Home")
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window("^Velmoro$", timeout=20.0)
        app.wait_window_gone(setup)
        owner = wait_until(playback_owner, 10.0)
        check(owner == app.pid,
              f"the default device is played by {owner}, not the program ({app.pid})")
        time.sleep(0.5)
        boxes = [w for w in visible_windows("^Velmoro$", app.pid) if w != main_window]
        check(not boxes, f"a box came up: {boxes}; stderr: {app.stderr_text()!r}")
        ready = wait_until_ready(app, main_window)

        # Notes that are released at the drop: heard while held, then gone.
        quiet, drag = record_around(lambda: app.drag_over_keys(main_window, (0, 1, 2)), 1.5,
                                    LoopbackRecording)
        check(quiet < SILENT_DBFS, f"sound before the drag: {quiet:.1f} dBFS")
        check(HEARD_DBFS <= drag < 0.0, f"the drag peaked at {drag:.1f} dBFS")

        time.sleep(1.5)  # the released notes and the reverb die away
        menu_height = MAIN.menu_height(main_window)
        quiet, click = record_around(
            lambda: app.click(main_window, *MAIN.click_test(menu_height)), 2.0, LoopbackRecording)
        check(quiet < SILENT_DBFS, f"sound before Click Test: {quiet:.1f} dBFS")
        check(LOUD_ENOUGH_DBFS <= click < 0.0, f"Click Test peaked at {click:.1f} dBFS")

        app.exit_quietly(main_window)
        print(f"through ALSA (hw:Loopback,0,0, recorded from {CAPTURE}): first heard "
              f"{ready:.1f} s after the first press; the drag peaked at {drag:.1f} dBFS, Click Test at "
              f"{click:.1f} dBFS")


if __name__ == "__main__":
    run(main)
