"""The exact JACK peer (tests/support/exact_peer/exact_peer.c) as a child process, for tests.

One JACK client with the MIDI ports "<name>:out" and "<name>:in": it sends chosen events in one
process cycle each at chosen frame offsets, floods numbered note-ons, and records every arrival
with its absolute frame, byte for byte. The program's path comes from VELMORO_EXACT_PEER (the
test bed sets it). Every call waits for the peer's answer and raises ExactPeerError when it
failed.

    from exact_peer import ExactPeer
    with ExactPeer("sender") as sender, ExactPeer("receiver") as receiver:
        sender.connect_out(receiver.input_port)
        frame = sender.send_cycle([(0, bytes.fromhex("903c64")), (10, b"\\x80\\x3c\\x00")])
        receiver.wait_for(2)
        receiver.received            # [(absolute frame, bytes), ...]: here frame and frame + 10
        receiver.record_count()
        sender.flood(500, 200)       # {"sent": 100000, "refused": 0, "xruns": 0}
        receiver.wait_for_stats(100000)   # {"received": 100000, "repeats": 0, ...}
"""

import os
import queue
import subprocess
import threading
import time

from arrivals import Arrivals


class ExactPeerError(AssertionError):
    pass


def _fields(answer):
    """{"key": int} from an answer such as "stats received=3 repeats=0"."""
    return {key: int(value) for key, _, value in
            (word.partition("=") for word in answer.split()[1:]) if value}


class ExactPeer(Arrivals):
    """One exact peer; its client is active once the constructor returns."""

    def __init__(self, name, program=None, timeout=10.0):
        self.name = name
        self.output_port = f"{name}:out"
        self.input_port = f"{name}:in"
        Arrivals.__init__(self)
        self._answers = queue.Queue()
        program = program or os.environ.get("VELMORO_EXACT_PEER")
        if not program:
            raise ExactPeerError("VELMORO_EXACT_PEER is not set; run this through ctest")
        # Its diagnostics (libjack's among them) go to the test's own stderr.
        self._process = subprocess.Popen([program, "--name", name], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        words = self._answer(timeout).split()
        if len(words) < 3 or words[0] != "ready":
            self.quit()
            raise ExactPeerError(f"the peer {name} did not become ready: {' '.join(words)}")
        self.sample_rate, self.buffer_size = int(words[1]), int(words[2])

    def _read(self):
        for line in self._process.stdout:
            line = line.rstrip("\n")
            if line.startswith("recv "):
                _, frame, data = line.split(" ", 2)
                with self._changed:
                    self.received.append((int(frame), b"" if data == "-" else bytes.fromhex(data)))
                    self._changed.notify_all()
            else:
                self._answers.put(line)
        self._answers.put(None)

    def _answer(self, timeout):
        try:
            answer = self._answers.get(timeout=timeout)
        except queue.Empty:
            raise ExactPeerError(f"the peer {self.name} did not answer in {timeout} s") from None
        if answer is None:
            self._answers.put(None)
            raise ExactPeerError(f"the peer {self.name} has ended")
        if answer == "shutdown":
            raise ExactPeerError("the JACK server went away")
        return answer

    def _write(self, text):
        try:
            self._process.stdin.write(text)
            self._process.stdin.flush()
        except (BrokenPipeError, ValueError):
            raise ExactPeerError(f"the peer {self.name} is not running") from None

    def command(self, line, timeout=5.0):
        """Sends a raw command line; returns the peer's answer."""
        self._write(line + "\n")
        return self._answer(timeout)

    def _expect_ok(self, line, timeout=5.0):
        answer = self.command(line, timeout)
        if answer != "ok":
            raise ExactPeerError(f"{line}: {answer}")

    def connect_out(self, port):
        """Connects the peer's output to port."""
        self._expect_ok(f"connect-out {port}")

    def connect_in(self, port):
        """Connects port to the peer's input."""
        self._expect_ok(f"connect-in {port}")

    def send_cycle(self, events, timeout=5.0):
        """Sends [(offset, bytes), ...] in one process cycle; returns that cycle's first absolute
        frame (an event's own frame is that plus its offset). Offsets must not decrease."""
        return self.send_cycles([events], timeout)[0]

    def send_cycles(self, cycles, timeout=5.0):
        """Sends each list of events in a cycle of its own, in order, all handed over at once so
        that they can take consecutive cycles; returns their frames."""
        lines = "".join(
            "cycle" + "".join(f" {offset}:{bytes(data).hex()}" for offset, data in events) + "\n"
            for events in cycles)
        self._write(lines)
        frames, failure = [], None
        for i in range(len(cycles)):
            words = self._answer(timeout).split()
            if len(words) == 3 and words[0] == "sent":
                frames.append(int(words[2]))
            elif failure is None:
                failure = f"cycle {i + 1} was not sent: {' '.join(words)}"
        if failure:
            raise ExactPeerError(failure)
        return frames

    def idle(self, cycles, timeout=5.0):
        """Lets the next cycles pass with nothing sent; returns once they have."""
        self._expect_ok(f"idle {cycles}", timeout)

    def flood(self, events_per_cycle, cycles, channel=0, timeout=60.0):
        """Sends events_per_cycle note-ons (0x90 | channel, number k in the two data bytes) in each
        of cycles cycles; returns {"sent", "refused", "xruns"}."""
        self.start_flood(events_per_cycle, cycles, channel)
        return self.wait_for_flood(timeout)

    def start_flood(self, events_per_cycle, cycles, channel=0):
        """Starts a flood as flood() does and returns at once, while it runs; wait_for_flood()
        gives its result. A command sent before the flood has ended is answered after it."""
        self._write(f"flood {events_per_cycle} {cycles} {channel}\n")

    def wait_for_flood(self, timeout=60.0):
        """Waits for the end of the flood start_flood() began."""
        answer = self._answer(timeout)
        if not answer.startswith("flooded "):
            raise ExactPeerError(f"flood failed: {answer}")
        return _fields(answer)

    def record_lines(self):
        """Arrivals are kept one by one in received (the default)."""
        self._expect_ok("record lines")

    def record_count(self):
        """Arrivals are only counted (for floods); stats() gives the counts."""
        self._expect_ok("record count")

    def clear_received(self):
        with self._changed:
            self.received.clear()

    def stats(self, timeout=5.0):
        """{"received", "repeats", "gaps", "missing", "disorder", "xruns", "overflow", "other"},
        over every arrival since the last record command."""
        answer = self.command("stats", timeout)
        if not answer.startswith("stats "):
            raise ExactPeerError(f"no stats: {answer}")
        return _fields(answer)

    def wait_for_stats(self, count, timeout=5.0):
        """Polls stats() until count arrivals were counted; returns the last counts either way."""
        deadline = time.monotonic() + timeout
        while True:
            counts = self.stats()
            if counts["received"] >= count or time.monotonic() >= deadline:
                return counts
            time.sleep(0.005)

    def max_event_size(self):
        """The largest event one cycle can carry (JACK's MIDI port buffer sets it)."""
        answer = self.command("limits")
        if not answer.startswith("limits "):
            raise ExactPeerError(f"no limits: {answer}")
        return _fields(answer)["max_event"]

    def quit(self, timeout=5.0):
        """Ends the peer (its client closes); returns its exit code."""
        if self._process.poll() is None:
            try:
                self._process.stdin.write("quit\n")
                self._process.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self._process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        return self._process.returncode

    def kill(self):
        """Ends the peer at once, as a program that crashes or is killed does: nothing is closed,
        and its ports go with its process."""
        self._process.kill()
        self._process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.quit()
