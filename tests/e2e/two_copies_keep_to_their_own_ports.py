#!/usr/bin/python3
"""Two copies of the program on one JACK server, with no real device to open: the second is
"Velmoro (2)", and neither opens the other's ports by itself (the second's first choices are not
the first's virtual input); both end cleanly."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import MAIN, SETUP, Velmoro, check, jack_connections, run, wait_until  # noqa: E402
from midi_peer import jack_ports  # noqa: E402


def links_between_copies():
    """Every JACK link from a port of one copy to a port of the other."""
    first = set(jack_ports(r"^Velmoro:"))
    second = set(jack_ports(r"^Velmoro \(2\):"))
    return [(port, other) for port, others in jack_connections().items() for other in others
            if (port in first and other in second) or (port in second and other in first)]


def main():
    with Velmoro.start() as first:
        setup = first.wait_window(SETUP.title)
        # With no real input the first copy opens its own virtual input.
        check(wait_until(lambda: "Velmoro:virtual input" in jack_ports(r"^Velmoro:"), 10.0),
              f"the first copy's ports: {jack_ports('^Velmoro')}")
        first.click(setup, *SETUP.CmdOk)
        first_main = first.wait_window(MAIN.title)
        first.wait_window_gone(setup)

        with Velmoro.start() as second:
            setup2 = second.wait_window(SETUP.title)
            check(wait_until(lambda: jack_ports(r"^Velmoro \(2\):"), 10.0),
                  f"no ports of a second copy: {jack_ports('^Velmoro')}")
            second.click(setup2, *SETUP.CmdOk)
            second_main = second.wait_window(MAIN.title)
            second.wait_window_gone(setup2)
            # Both have opened all they will: the second's own virtual input, and neither
            # other's port.
            check(wait_until(lambda: "Velmoro (2):virtual input" in jack_ports(r"^Velmoro"), 5.0),
                  f"the second copy's ports: {jack_ports('^Velmoro')}")
            links = links_between_copies()
            check(not links, f"the copies are linked: {links}")
            second.exit_quietly(second_main)
            check(second.wait_exit() == 0, "the second copy did not end cleanly")
        check(wait_until(lambda: not jack_ports(r"^Velmoro \(2\):"), 5.0),
              f"the second copy's ports stayed: {jack_ports('^Velmoro')}")
        # The first copy's ports are as they were.
        check("Velmoro:virtual input" in jack_ports(r"^Velmoro:"),
              f"the first copy's ports: {jack_ports('^Velmoro')}")
        first.exit_quietly(first_main)
        check(first.wait_exit() == 0, "the first copy did not end cleanly")
        print("two copies, no links between them")


if __name__ == "__main__":
    run(main)
