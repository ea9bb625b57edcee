#!/usr/bin/python3
"""Another program on the JACK server, connecting to Velmoro's virtual ports.

  virtual_peer.py receive COUNT   connects to "virtual output", prints each message it gets
  virtual_peer.py send            connects to "virtual input", sends each line read from stdin
Prints "ready" once connected.
"""
import os
import sys
import time

import rtmidi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from midi_peer import leave  # noqa: E402


def find(port, wanted):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for index, name in enumerate(port.get_ports()):
            if name.startswith("Velmoro") and name.endswith(wanted):
                return index
        time.sleep(0.05)
    sys.exit(f"no port ending in {wanted!r} among {port.get_ports()}")


def main():
    mode = sys.argv[1]
    if mode == "receive":
        count = int(sys.argv[2])
        midi_in = rtmidi.MidiIn(rtmidi.API_UNIX_JACK, name="velmoro-peer")
        midi_in.open_port(find(midi_in, ":virtual output"), "in")
        print("ready", flush=True)
        deadline = time.monotonic() + 20
        while count and time.monotonic() < deadline:
            message = midi_in.get_message()
            if message:
                print(" ".join(str(byte) for byte in message[0]), flush=True)
                count -= 1
            else:
                time.sleep(0.001)
        leave(midi_in)
    else:
        midi_out = rtmidi.MidiOut(rtmidi.API_UNIX_JACK, name="velmoro-peer")
        midi_out.open_port(find(midi_out, ":virtual input"), "out")
        print("ready", flush=True)
        for line in sys.stdin:
            midi_out.send_message([int(byte) for byte in line.split()])
            print("sent", flush=True)
        time.sleep(0.2)
        leave(midi_out)


main()
