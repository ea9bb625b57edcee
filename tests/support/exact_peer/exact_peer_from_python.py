#!/usr/bin/python3
"""The exact peer driven from Python as the end-to-end tests drive it: cycles arrive on their
frames, a refused line raises, and a flood arrives complete."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from exact_peer import ExactPeer, ExactPeerError  # noqa: E402


def check(condition, what):
    if not condition:
        print(f"FAIL: {what}", file=sys.stderr)
        sys.exit(1)


def main():
    with ExactPeer("velmoro-py-sender") as sender, ExactPeer("velmoro-py-receiver") as receiver:
        sender.connect_out(receiver.input_port)
        cycles = [[(0, bytes.fromhex("903c64")), (7, b"")],
                  [(100, bytes([0xF0] + [0x22] * 1000 + [0xF7])), (100, bytes.fromhex("803c00"))]]
        frames = sender.send_cycles(cycles)
        expected = [(frame + offset, data) for frame, events in zip(frames, cycles)
                    for offset, data in events]
        check(receiver.wait_for(len(expected)), f"only {receiver.received} arrived")
        sender.idle(2)
        receiver.stats()
        check(receiver.received == expected, f"{receiver.received} arrived, not {expected}")

        try:
            sender.send_cycle([(0, bytes(sender.max_event_size() + 1))])
            check(False, "an event too large for the port was sent")
        except ExactPeerError as error:
            check("error reserve" in str(error), f"the wrong failure: {error}")

        # A flood that ran into an xrun (a cycle the machine ran late) proves nothing about the
        # peer: JACK itself repeats or drops that cycle's events. It is run again.
        for _ in range(5):
            receiver.record_count()
            flood = sender.flood(300, 50)
            check(flood["sent"] == 15000 and flood["refused"] == 0, f"flood: {flood}")
            sender.idle(2)
            stats = receiver.stats()
            if flood["xruns"] == 0 and stats["xruns"] == 0:
                break
            print(f"the flood ran into an xrun, so it is run again: {stats}", file=sys.stderr)
        else:
            check(False, "every flood ran into an xrun: the machine is too busy to tell")
        check(stats["received"] == 15000 and stats["other"] == 0
              and all(stats[key] == 0 for key in ("repeats", "gaps", "missing", "disorder",
                                                  "overflow")),
              f"stats: {stats}")
        check(sender.quit() == 0 and receiver.quit() == 0, "a peer did not end cleanly")


if __name__ == "__main__":
    main()
