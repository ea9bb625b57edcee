#!/usr/bin/python3
"""On a desktop that runs PipeWire with its PulseAudio service and no JACK server (the "pipewire"
fixture), the built-in synthesizer is heard: no box about audio comes up, the setup dialog has
already opened the synthesizer, which plays in Velmoro's one PipeWire node (its ports
"Velmoro:synth left" and "Velmoro:synth right" linked to the default sink), and a keyboard drag
and "Click Test" are recorded on the sink's monitor at a level a listener hears at once, without
clipping. The program's own search finds the font as the system's General MIDI default:
TimGM6mb, or with --fluidr3 FluidR3 (a large font, read as it is played), which fluid-soundfont-gm
installs; without that package the run says so and is skipped (exit code 77)."""

import array
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (FLUIDR3, MAIN, SETUP, TIMGM6MB, Velmoro, check, run,  # noqa: E402
                     sound_font_env, visible_windows, wait_until)

SINK = "velmoro_null"
SINK_MONITOR = f"{SINK}.monitor"
RATE = 48000
# One piano note at velocity 120 peaks near -16 dBFS offline (bench/synth); the stream at full
# volume adds nothing to it.
LOUD_ENOUGH_DBFS = -20.0
SILENT_DBFS = -60.0


def pactl_json(*args):
    out = subprocess.run(["pactl", "-f", "json", *args], capture_output=True, text=True,
                         check=True, timeout=10).stdout
    return json.loads(out or "[]")


def synth_links():
    """The links from the synthesizer's ports in Velmoro's node, as pw-link -l shows them."""
    listing = subprocess.run(["pw-link", "-l"], capture_output=True, text=True, check=True,
                             timeout=10).stdout
    links, port = [], None
    for line in listing.splitlines():
        if not line.startswith(" "):
            port = line.strip()
        elif line.strip().startswith("|->") and port and port.startswith("Velmoro:synth "):
            links.append((port, line.strip()[4:]))
    return links


class Recording:
    """Records the sink's monitor as 32-bit float stereo while it lives (a subclass names another
    command that records so, to the path given last)."""
    COMMAND = ["parecord", f"--device={SINK_MONITOR}", "--raw", "--format=float32le",
               "--channels=2", f"--rate={RATE}", "--latency-msec=20"]

    def __init__(self):
        with tempfile.NamedTemporaryFile(prefix="velmoro-monitor-", suffix=".raw",
                                         delete=False) as file:
            self.path = file.name
        self.process = subprocess.Popen([*self.COMMAND, self.path], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        # Recording has begun once the file grows.
        started = wait_until(lambda: os.path.exists(self.path) and os.path.getsize(self.path) > 0,
                             5.0)
        check(started, f"{' '.join(self.COMMAND)} recorded nothing")

    def stop(self):
        """Ends the recording; returns its samples (both channels interleaved)."""
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        samples = array.array("f")
        with open(self.path, "rb") as f:
            data = f.read()
        os.unlink(self.path)
        samples.frombytes(data[:len(data) - len(data) % 4])
        return samples


def dbfs(samples):
    peak = max((abs(x) for x in samples), default=0.0)
    return -200.0 if peak <= 0 else 20 * math.log10(peak)


def record_around(act, seconds, recording_type=Recording):
    """Records the monitor (or what recording_type records), does act() after a quiet moment;
    returns (level before, level after) in dBFS."""
    recording = recording_type()
    time.sleep(0.4)
    marked = os.path.getsize(recording.path) // 4  # samples recorded before the act
    act()
    time.sleep(seconds)
    samples = recording.stop()
    # The recording's own latency shifts the act a little later in the file, never earlier.
    return dbfs(samples[:marked]), dbfs(samples[marked:])


SKIPPED = 77


def main():
    font = FLUIDR3 if "--fluidr3" in sys.argv else TIMGM6MB
    if not os.path.isfile(font):
        print(f"SKIP: {font} is not installed (the package fluid-soundfont-gm has it)")
        sys.exit(SKIPPED)
    absent = f"velmoro-absent-{os.getpid()}"
    with Velmoro.start(env={"JACK_DEFAULT_SERVER": absent, **sound_font_env(font)}) as app:
        setup = app.wait_window(SETUP.title)
        boxes = visible_windows("^Velmoro$", app.pid)
        check(not boxes, f"a box came up before the setup dialog: {boxes}")
        # The only output, the built-in synthesizer, was opened by the dialog's loading and plays
        # in Velmoro's node, linked to the default sink.
        links = wait_until(lambda: len(synth_links()) == 2 and synth_links(), 5.0)
        check(links, f"the synthesizer's ports are not linked to the sink: {synth_links()}")
        check(sorted(links) == [("Velmoro:synth left", f"{SINK}:playback_FL"),
                                ("Velmoro:synth right", f"{SINK}:playback_FR")],
              f"the synthesizer is not linked to the default sink's playback: {links}")
        # One node of the program: no stream of its own besides.
        nodes = subprocess.run(["pw-cli", "ls", "Node"], capture_output=True, text=True,
                               check=True, timeout=10).stdout
        check(nodes.count('node.name = "Velmoro"') == 1, f"not one node Velmoro: {nodes}")
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window("^Velmoro$")
        app.wait_window_gone(setup)
        time.sleep(0.3)
        windows = visible_windows("^Velmoro$", app.pid)
        check(windows == [main_window], f"more than the main window is up: {windows}")

        # Notes that are released at the drop: heard while held, then gone.
        quiet, drag = record_around(lambda: app.drag_over_keys(main_window, (0, 1, 2)), 1.0)
        check(quiet < SILENT_DBFS, f"sound before the drag: {quiet:.1f} dBFS")
        check(LOUD_ENOUGH_DBFS <= drag < 0.0, f"the drag peaked at {drag:.1f} dBFS")

        time.sleep(1.5)  # the released notes and the reverb die away
        menu_height = MAIN.menu_height(main_window)
        quiet, click = record_around(
            lambda: app.click(main_window, *MAIN.click_test(menu_height)), 1.5)
        check(quiet < SILENT_DBFS, f"sound before Click Test: {quiet:.1f} dBFS")
        check(LOUD_ENOUGH_DBFS <= click < 0.0, f"Click Test peaked at {click:.1f} dBFS")

        app.exit_quietly(main_window)
        print(f"{os.path.basename(font)} in Velmoro's node: the drag peaked at {drag:.1f} dBFS, "
              f"Click Test at {click:.1f} dBFS")


if __name__ == "__main__":
    run(main)
