#!/usr/bin/python3
"""The built-in synthesizer, chosen at start-up as the only output, loses its sound server while
the program sits idle: its box comes up by itself, with nothing pressed, and no second one.
--jack: it plays in the program's JACK client on a jackd of the test's own, which is stopped;
the input, on the program's virtual JACK port (the only input there is), says so too, so the
boxes are two, one for each port, where before only the input's came.
--pipewire: it plays in the program's PipeWire node, on a stack of the test's own (the fixture's
script in a folder of its own), which is stopped whole; the input, on the node's virtual input
(the only input there is), says so too: two boxes, as on JACK. The time from the stop to the
first box is printed."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (SETUP, TIMGM6MB, PrivateJackServer, Velmoro, check, run,  # noqa: E402
                     sound_font_env, visible_windows, wait_until)
from synthesizer_is_heard_through_pipewire import synth_links  # noqa: E402

PIPEWIRE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pipewire.sh")


class PrivatePipeWire:
    """PipeWire with its PulseAudio service, as the fixture starts it, in a folder of its own."""

    def __init__(self):
        # Short, since a socket's path has at most 107 bytes.
        self.folder = tempfile.mkdtemp(prefix="velmoro-pw-", dir="/tmp")
        self.runtime = os.path.join(self.folder, "pipewire", "runtime")

    def start(self):
        subprocess.run([PIPEWIRE_SCRIPT, "start", self.folder], check=True, timeout=60)

    def stop(self):
        subprocess.run([PIPEWIRE_SCRIPT, "stop", self.folder], check=True, timeout=60)

    def env(self):
        return {"XDG_RUNTIME_DIR": self.runtime,
                "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.runtime}/bus",
                "PULSE_SERVER": None, "JACK_DEFAULT_SERVER": f"velmoro-absent-{os.getpid()}"}

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.stop()
        subprocess.run(["rm", "-rf", self.folder], check=False)


def watch_the_loss(server, env, playing, ports):
    with Velmoro.start(env={**env, **sound_font_env(TIMGM6MB)}) as app:
        setup = app.wait_window(SETUP.title)
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window("^Velmoro$")
        app.wait_window_gone(setup)

        def boxes():
            return [w for w in visible_windows("^Velmoro$", app.pid) if w != main_window]
        check(wait_until(lambda: playing(app), 10.0), "the synthesizer does not play")
        time.sleep(0.5)  # the font is loaded and the sound flows
        check(not boxes(), f"a box came up before the server stopped: {app.stderr_text()!r}")

        began = time.monotonic()
        server.stop()
        came = wait_until(boxes, 5.0, interval=0.01)
        took = time.monotonic() - began
        check(came, "no box within 5 s of the server stopping, with nothing pressed")
        time.sleep(1.0)  # any further box would be up by now
        read = app.read_boxes(main_window)
        print(f"{read} box(es), the first {took * 1000:.0f} ms after stopping the server began, "
              "nothing pressed")
        check(read == ports, f"{read} boxes, not {ports} (one for each port on the server)")
        check(app.process.poll() is None, "the program ended")
        app.exit_quietly(main_window)


def main():
    if "--pipewire" in sys.argv:
        with PrivatePipeWire() as pipewire:
            def streaming(app):
                env = dict(os.environ, **{k: v for k, v in pipewire.env().items() if v})
                env.pop("PULSE_SERVER", None)
                saved = dict(os.environ)
                os.environ.clear()
                os.environ.update(env)
                try:
                    return synth_links()
                finally:
                    os.environ.clear()
                    os.environ.update(saved)
            watch_the_loss(pipewire, pipewire.env(), streaming, ports=2)
    else:
        with PrivateJackServer() as jack:
            def in_client(app):
                ports = subprocess.run(["jack_lsp"], capture_output=True, text=True,
                                       timeout=10).stdout.split("\n")
                return "Velmoro:synth left" in ports
            watch_the_loss(jack, {}, in_client, ports=2)


if __name__ == "__main__":
    run(main)
