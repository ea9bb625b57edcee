#!/usr/bin/python3
"""The peer whose output feeds the program's input, and whose input its output goes to, quits in
the middle of a stream: the program shows one message box titled "Velmoro" for each of its two
ports (not one per message), one at a time, with nothing pressed, stays up, passes on
everything that arrived before, and its setup dialog then opens another peer's ports; File ->
Exit then ends it with status 0."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (  # noqa: E402
    SETUP, Velmoro, check, jack_connections, run, shared_jack_xruns, visible_windows, wait_until
)
from exact_peer import ExactPeer  # noqa: E402
from midi_peer import MidiPeer  # noqa: E402


class CyclesCutShort(Exception):
    """The stream came out of order while the server cut cycles short."""


def run_once():
    # The quitter is a program of its own, so that it can die without closing anything.
    quitter = ExactPeer("velmoro-quitter")
    try:
        with MidiPeer("velmoro-recorder", want_output=False) as recorder, Velmoro.start() as app:
            setup = app.wait_window(SETUP.title)
            # "Cancel": the ports stay open on the first devices (the quitter's) and the dialog
            # goes, so that showing it again lists the devices anew.
            app.click(setup, *SETUP.CmdCancel)
            main_window = app.wait_window("^Velmoro$")
            app.wait_window_gone(setup)
            our_output = wait_until(lambda: [p for p in jack_connections().get(
                quitter.input_port, []) if p.startswith("Velmoro")], 5.0)
            check(our_output, f"the program's output is not on the quitter: {jack_connections()}")
            subprocess.run(["jack_connect", our_output[0], recorder.input_port], check=True)

            # Note-ons on channel 2 numbered in their data bytes, 8 a cycle, 16384 in all.
            xruns_before = shared_jack_xruns()
            quitter.start_flood(8, 2048, channel=1)
            check(recorder.wait_for(2 + 500, 10.0), "the stream did not come through")
            xruns_after = shared_jack_xruns()  # before the kill, which cuts a cycle short
            quitter.kill()  # mid-stream

            def boxes():
                return [w for w in visible_windows("^Velmoro$", app.pid) if w != main_window]
            # The input's and the output's: both were on the quitter. One box is up at a time:
            # the second port's report waits for the first box to close.
            check(wait_until(boxes, 5.0), "no message box after the peer quit")
            time.sleep(1.5)  # further reports would show now
            check(len(boxes()) == 1, f"{len(boxes())} message boxes at once")
            check(app.process.poll() is None, "the program ended")

            # What arrived before the quit was passed on unchanged and in order. The JACK
            # server itself, when a client does not finish a cycle in time (an xrun, which a
            # loaded test machine does get), drops that cycle's events or delivers the previous
            # cycle's again. So gaps are the server's, and so is a number seen again within the
            # last few dozen; a number lower than the highest so far that never came is out of
            # order, and that would be ours.
            passed = [m for m in recorder.messages() if m[0] == 0x91]
            check(all(len(m) == 3 for m in passed), f"changed messages: {passed[:5]}")
            seen, highest, repeated, disorder = set(), -1, 0, []
            for number in (m[1] * 128 + m[2] for m in passed):
                if number > highest:
                    highest = number
                elif number in seen and highest - number < 64:
                    repeated += 1
                else:
                    disorder.append((number, highest))
                seen.add(number)
            # A cycle the server cut short can also be read while its writer still writes it:
            # such a run proves nothing about our order, and is made again.
            if disorder and None not in (xruns_before, xruns_after) and xruns_after > xruns_before:
                raise CyclesCutShort(f"out of order {disorder[:5]} (number, highest) while the "
                                     f"server cut {xruns_after - xruns_before} cycle(s) short")
            check(not disorder, f"the stream came out of order: {disorder[:5]} (number, highest)")
            dropped = highest + 1 - len(seen)
            read = app.read_boxes(main_window)
            print(f"{len(seen)} passed before the quit ({dropped} dropped and {repeated} repeated by "
                  f"JACK); {read} boxes, one at a time; the program stayed up")
            check(read == 2, f"{read} message boxes after the peer quit, not 2")
            check(app.process.poll() is None, "the program ended after the box")

            # Another device opens: a new peer, then MIDI -> MIDI Setup lists and opens it.
            with MidiPeer("velmoro-newcomer") as newcomer:
                app.keys(main_window, "alt+m", "s")
                setup = app.wait_window(SETUP.title)
                app.click(setup, *SETUP.CmdOk)
                app.wait_window_gone(setup)
                check(wait_until(lambda: any(p.startswith("Velmoro") for p in jack_connections()
                                             .get(newcomer.output_port, [])), 5.0),
                      f"the new peer's output was not opened: {jack_connections()}")
                newcomer.send([[0x92, 64, 90]])
                check(wait_until(lambda: [0x92, 64, 90] in recorder.messages()
                                 or [0x92, 64, 90] in newcomer.messages(), 5.0),
                      "nothing came through from the new peer")
                app.keys(main_window, "alt+f", "x")
                code = app.wait_exit()
                check(code == 0, f"File -> Exit ended the program with {code}")
    finally:
        quitter.kill()


def main():
    runs = 3
    for attempt in range(1, runs + 1):
        try:
            run_once()
            return
        except CyclesCutShort as cut:
            print(f"run {attempt} of {runs}: {cut}; once more", file=sys.stderr)
    check(False, f"the stream came out of order in each of {runs} runs, every time while the "
          "server cut cycles short: the machine is too busy for this check")


if __name__ == "__main__":
    run(main)
