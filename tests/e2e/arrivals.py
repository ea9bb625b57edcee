"""What a test peer received, kept in order, with a wait for a number of arrivals."""

import threading
import time


class Arrivals:
    """A peer's received list; the peer appends under _changed and notifies."""

    def __init__(self):
        self.received = []
        self._changed = threading.Condition()

    def wait_for(self, count, timeout=5.0):
        """Waits until count arrivals in all were received; True if they were."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True
