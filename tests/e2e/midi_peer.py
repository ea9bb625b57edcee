#!/usr/bin/python3
"""A peer JACK MIDI client for tests: it sends to Velmoro and records what Velmoro sends.

Runs on Debian's /usr/bin/python3 with python3-rtmidi, against the JACK server named in
JACK_DEFAULT_SERVER. The peer has two JACK clients (RtMidi gives each port its own client):

    <name>-in:in     an input port; everything it receives is recorded
    <name>-out:out   an output port; messages are sent from it

As a library:

    from midi_peer import MidiPeer
    with MidiPeer("peer") as peer:           # both ports exist when this returns
        peer.connect_from("^Velmoro.*:out")  # jack_connect every matching port to our input
        peer.connect_to("^Velmoro.*:in")     # and our output to every matching port
        peer.send([[0x90, 60, 100], [0x80, 60, 0]], interval=0.001)
        peer.wait_for(2, timeout=5)          # True once 2 messages were received
        peer.wait_quiet(0.3, timeout=5)      # True once nothing arrived for 0.3 s
        peer.received                        # [(seconds since start, [bytes...]), ...]

From the command line (messages are a JSON list of byte lists):

    midi_peer.py --name peer --send '[[144,60,100],[128,60,0]]' --count 4 --timeout 10
    midi_peer.py --name peer --hold     # keep the ports until SIGTERM (or a piped stdin closes)

With --hold and a piped stdin (a test's child process), each line written to it is a JSON list
of messages to send at once; "sent" is printed on stderr after each. Closing stdin ends it.

It prints "ready" on stderr once its ports exist (and the --connect-* connections are made),
then writes every received message as a JSON line {"t": seconds, "bytes": [...]} to --out (or
stdout), flushed at once. It exits 0 when --count messages arrived (or the quiet period passed,
or the hold ended), and 1 on timeout.
"""

import argparse
import json
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time

from arrivals import Arrivals

import rtmidi


def jack_ports(pattern=".*", direction=None):
    """Names of the JACK ports matching the regular expression, in jack_lsp's order;
    direction "input" or "output" keeps only those (as seen from the port's own client)."""
    out = subprocess.run(["jack_lsp", "-p"], capture_output=True, text=True, check=False).stdout
    regex = re.compile(pattern)
    ports, current = [], None
    for line in out.splitlines():
        if not line[:1].isspace():
            current = line.strip()
            if direction is None and regex.search(current):
                ports.append(current)
        elif direction is not None and current and "properties:" in line:
            flags = [flag.strip() for flag in line.split(":", 1)[1].split(",")]
            if direction in flags and regex.search(current):
                ports.append(current)
    return ports


def jack_connections():
    """{port: [connected ports]} as jack_lsp -c lists them."""
    out = subprocess.run(["jack_lsp", "-c"], capture_output=True, text=True, check=False).stdout
    connections, current = {}, None
    for line in out.splitlines():
        if line[:1].isspace():
            if current is not None:
                connections[current].append(line.strip())
        else:
            current = line.strip()
            connections[current] = []
    return connections


def _jack_connect(source, destination):
    result = subprocess.run(["jack_connect", source, destination], capture_output=True, text=True,
                            check=False)
    if result.returncode != 0 and "already connected" not in result.stdout + result.stderr:
        raise RuntimeError(f"jack_connect {source} {destination}: {result.stderr.strip()}")


def close_ports(*ports):
    """Unregisters the JACK ports of python-rtmidi objects and waits until freeing them is safe.

    The RtMidi bundled with python3-rtmidi frees an output's ring buffers before it closes the
    JACK client, so a process callback still running then reads freed memory and can crash.
    Once the ports are unregistered every later callback returns at once; the pause lets one
    already running finish."""
    for port in ports:
        port.close_port()
    time.sleep(0.1)


def leave(*ports):
    """Ends a peer process at once: its ports are closed safely and RtMidi's destructors never
    run (see close_ports)."""
    sys.stdout.flush()
    sys.stderr.flush()
    close_ports(*ports)
    os._exit(0)


class MidiPeer(Arrivals):
    """Two JACK MIDI ports that record what arrives and send on request."""

    def __init__(self, name="velmoro-peer", want_input=True, want_output=True):
        self.name = name
        Arrivals.__init__(self)
        self._start = time.monotonic()
        self._last = self._start
        self._midi_in = self._midi_out = None
        self.input_port = self.output_port = None
        if want_input:
            self._midi_in = rtmidi.MidiIn(rtapi=rtmidi.API_UNIX_JACK, name=f"{name}-in")
            # Clock, active sensing and system exclusive are all recorded.
            self._midi_in.ignore_types(sysex=False, timing=False, active_sense=False)
            self._midi_in.set_callback(self._on_message)
            self._midi_in.open_virtual_port("in")
            self.input_port = f"{name}-in:in"
        if want_output:
            self._midi_out = rtmidi.MidiOut(rtapi=rtmidi.API_UNIX_JACK, name=f"{name}-out")
            self._midi_out.open_virtual_port("out")
            self.output_port = f"{name}-out:out"

    def _on_message(self, event, _data):
        message, _delta = event
        now = time.monotonic()
        with self._changed:
            self.received.append((now - self._start, list(message)))
            self._last = now
            self._changed.notify_all()

    def connect_from(self, pattern):
        """Connects every JACK MIDI output matching pattern to our input; returns their names."""
        sources = [p for p in jack_ports(pattern, "output") if p != self.output_port]
        for source in sources:
            _jack_connect(source, self.input_port)
        return sources

    def connect_to(self, pattern):
        """Connects our output to every JACK input matching pattern; returns their names."""
        destinations = [p for p in jack_ports(pattern, "input") if p != self.input_port]
        for destination in destinations:
            _jack_connect(self.output_port, destination)
        return destinations

    def send(self, messages, interval=0.0):
        """Sends each message (a list of bytes) in order, interval seconds apart."""
        for i, message in enumerate(messages):
            if i and interval:
                time.sleep(interval)
            self._midi_out.send_message(list(message))

    def wait_quiet(self, quiet=0.3, timeout=5.0):
        """Waits until nothing has arrived for quiet seconds; True if that happened in time."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                now = time.monotonic()
                if now - max(self._last, self._start) >= quiet:
                    return True
                if now >= deadline:
                    return False
                self._changed.wait(min(quiet, deadline - now))

    def messages(self):
        """What was received so far, bytes only."""
        with self._changed:
            return [bytes_ for _, bytes_ in self.received]

    def close(self):
        ports = [port for port in (self._midi_in, self._midi_out) if port is not None]
        self._midi_in = self._midi_out = None
        if ports:
            close_ports(*ports)
        for port in ports:
            port.delete()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def _send_lines(peer, interval, stop):
    """Each line of a piped stdin is a JSON list of messages to send; closing it (or the parent
    dying) ends the hold."""
    for line in sys.stdin:
        if line.strip():
            peer.send(json.loads(line), interval)
            print("sent", file=sys.stderr, flush=True)
    stop.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--name", default="velmoro-peer", help="client name prefix")
    parser.add_argument("--connect-from", metavar="REGEX", help="JACK outputs to record from")
    parser.add_argument("--connect-to", metavar="REGEX", help="JACK inputs to send to")
    parser.add_argument("--send", metavar="JSON", help="messages to send, e.g. [[144,60,100]]")
    parser.add_argument("--send-delay", type=float, default=0.0, help="seconds before sending")
    parser.add_argument("--interval", type=float, default=0.0, help="seconds between messages")
    parser.add_argument("--count", type=int, help="exit once this many messages were received")
    parser.add_argument("--quiet", type=float, help="exit once nothing arrived for this long")
    parser.add_argument("--hold", action="store_true", help="stay until SIGTERM or a piped stdin closes; send its lines")
    parser.add_argument("--no-input", action="store_true", help="only the output port, no input")
    parser.add_argument("--timeout", type=float, default=10.0, help="give up after this long")
    parser.add_argument("--out", help="file for the received messages (default stdout)")
    args = parser.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    out = open(args.out, "w", encoding="utf-8") if args.out else sys.stdout
    written = 0

    def flush_received(peer):
        nonlocal written
        for t, message in peer.received[written:]:
            out.write(json.dumps({"t": round(t, 6), "bytes": message}) + "\n")
            written += 1
        out.flush()

    with MidiPeer(args.name, want_input=not args.no_input) as peer:
        if args.connect_from:
            peer.connect_from(args.connect_from)
        if args.connect_to:
            peer.connect_to(args.connect_to)
        print("ready", file=sys.stderr, flush=True)
        if args.send:
            time.sleep(args.send_delay)
            peer.send(json.loads(args.send), args.interval)
        ok = True
        deadline = time.monotonic() + args.timeout
        if args.count is not None:
            while not stop.is_set() and time.monotonic() < deadline:
                if peer.wait_for(args.count, 0.05):
                    break
                flush_received(peer)
            ok = len(peer.received) >= args.count
        elif args.quiet is not None:
            ok = peer.wait_quiet(args.quiet, args.timeout)
        elif args.hold:
            if stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
                threading.Thread(target=_send_lines, args=(peer, args.interval, stop),
                                 daemon=True).start()
            while not stop.wait(0.05):
                flush_received(peer)
        flush_received(peer)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
