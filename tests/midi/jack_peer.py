#!/usr/bin/python3
"""A JACK MIDI peer for the device tests: an output port NAME_src:out and an input port
NAME_dst:in. Reads commands on stdin, one a line:
    burst N      sends N note-ons from "out", numbered by their data bytes, a little apart
    send B...    sends one message of the given bytes from "out"
    exit         ends at once, as a program that quits does: its ports go with it
Prints "ready" once both ports exist and "got B..." for every message "in" receives."""
import os
import sys
import time

import rtmidi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from midi_peer import leave  # noqa: E402

name = sys.argv[1]
out = rtmidi.MidiOut(rtapi=rtmidi.API_UNIX_JACK, name=name + "_src")
out.open_virtual_port("out")
inp = rtmidi.MidiIn(rtapi=rtmidi.API_UNIX_JACK, name=name + "_dst")
inp.ignore_types(sysex=True, timing=False, active_sense=False)
inp.set_callback(lambda event, _: print("got", *event[0], flush=True))
inp.open_virtual_port("in")
print("ready", flush=True)

for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "burst":
        for i in range(int(words[1])):
            out.send_message([0x90, (i >> 7) & 0x7F, i & 0x7F])
            if i % 16 == 15:
                time.sleep(0.002)
        print("sent", flush=True)
    elif words[0] == "send":
        out.send_message([int(w) for w in words[1:]])
        print("sent", flush=True)
    elif words[0] == "exit":
        os._exit(0)

# Stdin closed: the peer ends, its ports closed first.
leave(inp, out)
