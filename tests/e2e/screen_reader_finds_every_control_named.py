#!/usr/bin/python3
"""What a screen reader finds through AT-SPI: the built program, with Qt's accessibility bridge on
a private session bus, walked from its application object. Every control is named (the test
panel's boxes by their labels, the scroll bars by what they set, the patch list by its label, its
text the entry it shows, the value boxes by their numbers), the channel bar reads the channel its
box shows, and each of the 65 keys is a button named by the note it plays, middle C being C4,
listed in pitch order; a key's name follows the octave. Focused and pressed through AT-SPI, the
key C4 sends note 60 at the volume set and its release to a JACK peer."""

import os
import re
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (SETUP, Velmoro, check, check_startup, jack_connections, run,  # noqa: E402
                     wait_until)
from midi_peer import MidiPeer  # noqa: E402

ACCESSIBLE = "org.a11y.atspi.Accessible"


def gdbus(*args, address=None):
    where = ["--address", address] if address else ["--session"]
    result = subprocess.run(["gdbus", "call", *where, *args], capture_output=True, text=True,
                            timeout=10, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"gdbus {' '.join(args)}: {result.stderr.strip()}")
    return result.stdout.strip()


def unquote(text):
    """The first string of a gdbus reply such as "(<'MIDI Channel'>,)"."""
    match = re.search(r"'((?:[^'\\]|\\.)*)'|\"((?:[^\"\\]|\\.)*)\"", text)
    if not match:
        return ""
    return bytes(match.group(1) if match.group(1) is not None else match.group(2),
                 "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


class Node:
    def __init__(self, bus, address, path):
        self.bus, self.address, self.path = bus, address, path

    def call(self, interface, method, *args):
        return gdbus("--dest", self.bus, "--object-path", self.path,
                     "--method", f"{interface}.{method}", *args, address=self.address)

    def property(self, interface, name):
        return self.call("org.freedesktop.DBus.Properties", "Get", interface, name)

    def name(self):
        return unquote(self.property(ACCESSIBLE, "Name"))

    def role(self):
        return unquote(self.call(ACCESSIBLE, "GetRoleName"))

    def value(self):
        reply = self.property("org.a11y.atspi.Value", "CurrentValue")
        match = re.search(r"-?\d+(\.\d+)?", reply)
        return float(match.group(0)) if match else None

    def action_names(self):
        count = int(re.search(r"\d+", self.property("org.a11y.atspi.Action", "NActions")).group(0))
        return [unquote(self.call("org.a11y.atspi.Action", "GetName", str(i)))
                for i in range(count)]

    def do_action(self, name):
        """Runs the action of that name (in any case); False when it has none."""
        names = [n.lower() for n in self.action_names()]
        if name.lower() not in names:
            return False
        return "true" in self.call("org.a11y.atspi.Action", "DoAction",
                                   str(names.index(name.lower())))

    def children(self):
        reply = self.call(ACCESSIBLE, "GetChildren")
        return [Node(bus, self.address, path)
                for bus, path in re.findall(r"\('([^']*)', (?:objectpath )?'([^']*)'\)", reply)]


def application(address):
    root = Node("org.a11y.atspi.Registry", address, "/org/a11y/atspi/accessible/root")
    for app in root.children():
        try:
            if app.name() == "Velmoro":
                return app
        except RuntimeError:
            continue  # an application that went away meanwhile
    return None


def walk(node):
    """(role, name, node) of every object below node, a level at a time, asked side by side."""
    found = []
    level = [node]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(25):
            level = [child for children in pool.map(Node.children, level) for child in children]
            if not level:
                return found
            roles = pool.map(Node.role, level)
            names = pool.map(Node.name, level)
            found += list(zip(roles, names, level))
    check(False, "the accessible tree is deeper than any window of the program")
    return found


def main_window(app):
    for child in app.children():
        if child.role() == "frame" and child.name() == "Velmoro":
            return child
    return None


NOTE_NAMES = ["C", "C\u266f", "D", "D\u266f", "E", "F", "F\u266f", "G", "G\u266f", "A",
              "A\u266f", "B"]


def note_name(note):
    return f"{NOTE_NAMES[note % 12]}{note // 12 - 1}"


def check_window(window, base_note):
    found = walk(window)
    names = {}
    for role, name, node in found:
        names.setdefault((role, name), node)
    keys = [name for role, name, _ in found if role == "push button"
            and re.fullmatch(r"[A-G]\u266f?-?\d", name)]
    expected_keys = [note_name(base_note + i) for i in range(65)]
    check(keys == expected_keys, f"the keys are listed as {keys}, not {expected_keys}")
    for role, name in (("text", "Pitch"), ("text", "Velocity"), ("text", "Time"),
                       ("push button", "Click Test"), ("push button", "Mouse Test 1"),
                       ("check box", "Note off on mouse up"), ("combo box", "Patch")):
        check((role, name) in names, f"no {role} named {name!r}: {sorted(set(names))}")
    spaced = [name for _, name, _ in found if name != name.strip()]
    check(not spaced, f"names with blanks around them: {spaced}")
    patch = names[("combo box", "Patch")]
    count = int(re.search(r"\d+", patch.property("org.a11y.atspi.Text", "CharacterCount")).group(0))
    shown = unquote(patch.call("org.a11y.atspi.Text", "GetText", "0", str(count)))
    check(shown == "Acoustic Grand Piano", f"the patch list reads {shown!r}")
    bars = {name: node.value() for role, name, node in found if role == "scroll bar"}
    return bars


def run_checks(address):
    app = wait_until(lambda: application(address), 10.0)
    check(app, "Velmoro is not on the accessibility bus")
    window = main_window(app)
    check(window, "the main window is not in Velmoro's accessible tree")
    bars = check_window(window, 36)
    expected = {"MIDI Channel": 1.0, "Volume": 100.0, "Octave": 3.0, "Pan": 64.0}
    check(bars == expected, f"the scroll bars read {bars}, not {expected}")
    # The value boxes beside the bars read their numbers.
    labels = {name for role, name, _ in walk(window) if role == "label"}
    check({"1", "100", "3"} <= labels, f"the value boxes read {sorted(labels)}")
    return window


def play_c4(app, window, peer, volume):
    """Sets the volume through AT-SPI and presses the key named C4 as a screen reader does:
    focused, then its "press" action. Returns what the peer received from it."""
    found = walk(window)
    bar = [node for role, name, node in found if role == "scroll bar" and name == "Volume"]
    check(len(bar) == 1, "no single volume bar")
    bar[0].call("org.freedesktop.DBus.Properties", "Set", "org.a11y.atspi.Value",
                "CurrentValue", f"<{float(volume)}>")
    check(wait_until(lambda: bar[0].value() == float(volume), 5.0), "the volume bar did not move")
    keys = [node for role, name, node in found if role == "push button" and name == "C4"]
    check(len(keys) == 1, "no single key named C4")
    key = keys[0]
    names = key.action_names()
    check("press" in [n.lower() for n in names], f"key C4 offers the actions {names}")
    check("true" in key.call("org.a11y.atspi.Component", "GrabFocus"), "C4 took no focus")
    before = len(peer.messages())
    check(key.do_action("press"), "the press action of C4 failed")
    peer.wait_for(before + 2, 5.0)
    peer.wait_quiet(0.5, 3.0)
    return peer.messages()[before:]


def main():
    if os.environ.get("VELMORO_A11Y_SESSION") != "1":
        # A session bus of its own, whose activation starts the accessibility bus and registry.
        env = dict(os.environ, VELMORO_A11Y_SESSION="1")
        sys.exit(subprocess.run(["dbus-run-session", "--", sys.executable, *sys.argv],
                                env=env, check=False).returncode)

    with MidiPeer("velmoro-e2e-a11y") as peer, Velmoro.start(env={
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"}) as app:
        setup = app.wait_window(SETUP.title)
        connected = wait_until(
            lambda: any(p.startswith("Velmoro")
                        for p in jack_connections().get(peer.input_port, [])), 5.0)
        check(connected, f"the program's output is not connected to the peer: {jack_connections()}")
        app.click(setup, *SETUP.CmdOk)
        app.wait_window("^Velmoro$")
        app.wait_window_gone(setup)
        check_startup(peer)
        address = unquote(gdbus("--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                "--method", "org.a11y.Bus.GetAddress"))
        check(address, "no accessibility bus")
        window = run_checks(address)

        played = play_c4(app, window, peer, 90)
        expected = [[0x90, 60, 90], [0x90, 60, 0]]
        check(played == expected, f"pressing C4 sent {played}, not {expected}")

        # Octave 0, set through AT-SPI as a screen reader's user would: the keys are named anew.
        found = walk(window)
        octave = [node for role, name, node in found if role == "scroll bar" and name == "Octave"]
        check(len(octave) == 1, "no single octave bar")
        octave[0].call("org.freedesktop.DBus.Properties", "Set", "org.a11y.atspi.Value",
                       "CurrentValue", "<0.0>")
        check(wait_until(lambda: octave[0].value() == 0.0, 5.0), "the octave bar did not move")
        bars = check_window(window, 0)
        check(bars["Octave"] == 0.0, f"the octave bar reads {bars['Octave']}")
        app.process.send_signal(signal.SIGTERM)
        check(app.wait_exit() == 0, "SIGTERM did not end the program")
    print("every control and key is named through AT-SPI, the keys in pitch order; the channel "
          f"bar reads 1; pressing C4 sent {played}")


if __name__ == "__main__":
    run(main)
