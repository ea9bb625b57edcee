#!/usr/bin/python3
"""With a real output (a JACK peer) the program starts without loading the built-in synthesizer:
neither its plug-in nor FluidSynth nor SDL is mapped into the process while the setup dialog is
up. Choosing the synthesizer (the first entry of "MIDI Out Device") and "Ok" loads them, and it
plays through JACK without a word, on the audio ports of the program's own client."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    SETUP, Velmoro, check, jack_connections, jack_ports, run, visible_windows, wait_until
)
from midi_peer import MidiPeer  # noqa: E402

SYNTHESIZER_LIBRARIES = ("velmoro-fluidsynth", "libfluidsynth", "libSDL2")


def mapped(pid):
    """The synthesizer's libraries mapped into the process."""
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as maps:
        text = maps.read()
    return [name for name in SYNTHESIZER_LIBRARIES if name in text]


def main():
    with MidiPeer("velmoro-e2e-lazy", want_output=False) as peer, Velmoro.start() as app:
        setup = app.wait_window(SETUP.title)
        opened = wait_until(lambda: any(p.startswith("Velmoro")
                                        for p in jack_connections().get(peer.input_port, [])), 5.0)
        check(opened, f"the peer was not opened as the first real output: {jack_connections()}")
        loaded = mapped(app.pid)
        check(not loaded, f"mapped at start with a real output: {loaded}")

        # The first entry of the output list is the built-in synthesizer.
        app.keys(setup, "Tab", "Home")
        app.click(setup, *SETUP.CmdOk)
        main_window = app.wait_window("^Velmoro$")
        app.wait_window_gone(setup)
        check(wait_until(lambda: len(jack_ports("^Velmoro:synth (left|right)$")) == 2, 10.0),
              f"the synthesizer's JACK ports did not appear: {jack_ports()}")
        # Heard without wiring anything, and no second client of its own.
        wired = jack_connections()
        check(wired.get("Velmoro:synth left") == ["system:playback_1"]
              and wired.get("Velmoro:synth right") == ["system:playback_2"],
              f"the synthesizer is not connected to the playback ports: {wired}")
        check(not jack_ports("^Velmoro synthesizer:"), f"a second client plays: {jack_ports()}")
        loaded = mapped(app.pid)
        check(loaded[:2] == ["velmoro-fluidsynth", "libfluidsynth"],
              f"after choosing the synthesizer only {loaded} are mapped")
        windows = visible_windows("^Velmoro$", app.pid)
        check(windows == [main_window], f"more than the main window is up: {windows}")

        app.exit_quietly(main_window)
        print(f"at start none of {list(SYNTHESIZER_LIBRARIES)}; once chosen {loaded}")


if __name__ == "__main__":
    run(main)
