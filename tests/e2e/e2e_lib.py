"""Drives the built program under the test X server for end-to-end tests (/usr/bin/python3).

The "xvfb" and "jack" ctest fixtures set DISPLAY and JACK_DEFAULT_SERVER; VELMORO_BINARY_DIR
gives the build. The "wm" fixture runs a window manager (Openbox) on the X server, as a desktop
would: it frames the windows (reparenting them, so a window's place is read from the X server
with xwininfo, and its frame from _NET_FRAME_EXTENTS) and gives the focus through
_NET_ACTIVE_WINDOW. Without one, focus() falls back to XSetInputFocus.

    from e2e_lib import Velmoro, SETUP
    app = Velmoro.start()                       # stdout and stderr go to files
    setup = app.wait_window(SETUP.title)        # window id, once it is mapped
    app.click(setup, *SETUP.CmdOk)              # a real pointer click at the button's centre
    main = app.wait_window("^Velmoro$")
    app.keys(main, "alt+f", "x")                # File -> Exit by keyboard
    check(app.wait_exit() is not None, "File -> Exit did not end the program")
    app.stderr_text()

A test's script calls run(main); check() and every wait fail it by raising E2EError.

Every wait has a timeout and raises E2EError (with what the program printed) when it passes.
"""

import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import midi_peer  # noqa: E402
from midi_peer import jack_ports  # noqa: E402

# The tests take it from here.
jack_connections = midi_peer.jack_connections


class E2EError(AssertionError):
    pass


# The General MIDI fonts the test bed installs.
TIMGM6MB = "/usr/share/sounds/sf2/TimGM6mb.sf2"
FLUIDR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2"


def sound_font_env(font):
    """Environment entries under which the program's own search takes font for the system's
    General MIDI default: Debian's default-GM.sf2 link to it, in a data folder of the desktop's
    ahead of the system's. A test that judges sound names its font so."""
    root = tempfile.mkdtemp(prefix="velmoro-fonts-")
    atexit.register(shutil.rmtree, root, True)
    folder = os.path.join(root, "share", "sounds", "sf2")
    os.makedirs(folder)
    os.symlink(font, os.path.join(folder, "default-GM.sf2"))
    system = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    return {"XDG_DATA_DIRS": os.path.join(root, "share") + ":" + system}


def check(condition, what):
    """Fails the test with what went wrong unless condition holds."""
    if not condition:
        raise E2EError(what)


def run(main):
    """Runs a test's main(): a failure prints "FAIL: ..." on stderr and exits 1."""
    try:
        main()
    except E2EError as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)


def _centre(left, top, width, height):
    """Centre of a control given in twips (15 to a pixel), in window pixels."""
    return ((left + width // 2) // 15, (top + height // 2) // 15)


class SETUP:
    """The "MIDI Setup" dialog: fixed geometry, so its controls are at known places."""
    title = "^MIDI Setup$"
    ComboMidiIn = _centre(120, 540, 2265, 315)
    ComboMidiOut = _centre(2460, 540, 2265, 315)
    CmdOk = _centre(5010, 240, 1005, 375)
    CmdCancel = _centre(5010, 690, 1005, 375)


def through_pipewire_jack():
    """True when the test runs on PipeWire's JACK (ctest runs it through pw-jack and passes
    --pipewire-jack)."""
    return "--pipewire-jack" in sys.argv[1:]


def as_received(message):
    """A message the program sent, as a JACK peer receives it. PipeWire's JACK turns a note-on of
    velocity 0 into a note-off of velocity 64 on its way; the program sends the note-on either
    way, the change is the server's."""
    if through_pipewire_jack() and len(message) == 3 and message[0] & 0xF0 == 0x90 \
            and message[2] == 0:
        return [0x80 | (message[0] & 0x0F), message[1], 64]
    return list(message)


# How long an ending program may take before a test calls it hung: an ASan build checks for
# leaks at exit and the synthesizer closes its audio, both slow on a loaded machine.
ExitWait = 10.0

# What start-up sends once "Ok" has reopened the output: program change 0 and pan 64, channel 1.
STARTUP = [[0xC0, 0x00], [0xB0, 0x0A, 0x40]]


def check_startup(peer):
    """Waits for the start-up messages at the peer and checks them; returns what arrived.

    On PipeWire's JACK a new connection carries nothing for the first cycle or so after
    jack_connect returns (two plain RtMidi clients lose messages sent right after connecting
    too, in about 1 run of 15; jackd loses none), and start-up sends at once after "Ok" reopened
    the output. There the start-up messages may be lost whole, and that is said; nothing else."""
    peer.wait_for(len(STARTUP), 2.0 if through_pipewire_jack() else 5.0)
    peer.wait_quiet(0.3, 2.0)
    got = peer.messages()
    if through_pipewire_jack() and not got:
        print("PipeWire's JACK dropped the start-up messages sent on the new connection")
        return got
    check(got == STARTUP, f"start-up sent {got}, not {STARTUP}")
    return got


def _pixels(twips):
    return (twips + 7) // 15


class MAIN:
    """The main window: its client area below the menu bar, and the keys of its keyboard."""
    title = "^Velmoro$"
    CLIENT_HEIGHT = 3015 // 15
    _PANEL = (2505, 1665)  # the keys' container
    _WHITE_LEFT = {0: 90, 2: 270, 4: 450, 5: 630, 7: 810, 9: 990, 11: 1170}
    _BLACK_LEFT = {1: 195, 3: 360, 6: 735, 8: 900, 10: 1095}

    @classmethod
    def on_key(cls, index, menu_height):
        """A point (window pixels) on one of the first twelve keys that no other key covers: a
        black key's centre, a white key near its lower edge, below the black keys."""
        left, top = _pixels(cls._PANEL[0]), _pixels(cls._PANEL[1]) + menu_height
        if index in cls._BLACK_LEFT:
            return (left + _pixels(cls._BLACK_LEFT[index]) + _pixels(135) // 2,
                    top + _pixels(90) + _pixels(300) // 2)
        return (left + _pixels(cls._WHITE_LEFT[index]) + _pixels(195) // 2,
                top + _pixels(90) + _pixels(495) - 4)

    @staticmethod
    def menu_height(window):
        return client_geometry(window)[3] - MAIN.CLIENT_HEIGHT

    @staticmethod
    def click_test(menu_height):
        """The middle of "Click Test" (Command1) in the "MIDI Test" frame (Frame2)."""
        return (_pixels(30 + 60) + _pixels(945) // 2,
                _pixels(1110 + 1050) + _pixels(330) // 2 + menu_height)


def binary_path():
    binary_dir = os.environ.get("VELMORO_BINARY_DIR")
    if not binary_dir:
        raise E2EError("VELMORO_BINARY_DIR is not set; run this through ctest")
    return os.path.join(binary_dir, "app", "velmoro")


def xdotool(*args, timeout=5.0):
    """Runs xdotool; returns its stdout lines. Raises E2EError when it fails or hangs."""
    try:
        result = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout,
                                check=False)
    except subprocess.TimeoutExpired as expired:
        raise E2EError(f"xdotool {' '.join(args)} did not finish in {timeout} s") from expired
    if result.returncode != 0:
        raise E2EError(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout.split()


def visible_windows(title_regex, pid=None):
    """Ids of the mapped windows whose title matches; [] when there are none."""
    args = ["search", "--all", "--onlyvisible", "--name", title_regex]
    if pid is not None:
        args[1:1] = ["--pid", str(pid)]
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True, check=False)
    return result.stdout.split()


def _x_tool(*args):
    """Runs an X client (xwininfo, xprop); its stdout, or raises E2EError."""
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=5, check=False)
    if result.returncode != 0:
        raise E2EError(f"{' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout


def client_geometry(window):
    """(x, y, width, height) of a window's client area in root coordinates, as the X server has
    it. (xdotool's getwindowgeometry gives a framed window's place inside its frame.)"""
    return _xwininfo("-id", str(window))


def _xwininfo(*which):
    values = {}
    for line in _x_tool("xwininfo", *which).splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return tuple(int(values[key]) for key in
                 ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def _property(window, name):
    """The value of a window property as xprop prints it after "=", or None when not set."""
    out = _x_tool("xprop", "-id", str(window), name)
    return out.split("=", 1)[1].strip() if "=" in out else None


def frame_extents(window):
    """(left, right, top, bottom) of the frame the window manager put around the window; all 0
    for a window it has not framed (or with no window manager)."""
    value = _property(window, "_NET_FRAME_EXTENTS")
    return tuple(int(v) for v in value.split(",")) if value else (0, 0, 0, 0)


def frame_geometry(window):
    """(x, y, width, height) of the whole window, its frame included."""
    x, y, width, height = client_geometry(window)
    left, right, top, bottom = frame_extents(window)
    return (x - left, y - top, width + left + right, height + top + bottom)


def size_hints(window):
    """The minimum and maximum size the window asks for, as (width, height) or None each."""
    out = _x_tool("xprop", "-id", str(window), "WM_NORMAL_HINTS")
    found = {}
    for kind in ("minimum", "maximum"):
        match = re.search(rf"program specified {kind} size: (\d+) by (\d+)", out)
        found[kind] = (int(match[1]), int(match[2])) if match else None
    return found["minimum"], found["maximum"]


def atoms(window, name):
    """The atom names in a list property such as _NET_WM_ALLOWED_ACTIONS; [] when not set."""
    value = _property(window, name)
    return [atom.strip() for atom in value.split(",") if atom.strip()] if value else []


def screen_size():
    """(width, height) of the X screen."""
    _, _, width, height = _xwininfo("-root")
    return width, height


def window_manager_runs():
    """Whether a window manager that activates windows on request runs on the display."""
    result = subprocess.run(["xprop", "-root", "_NET_SUPPORTED"], capture_output=True, text=True,
                            timeout=5, check=False)
    return "_NET_ACTIVE_WINDOW" in result.stdout


def shared_jack_xruns():
    """How many cycles the shared test server has cut short so far (an xrun: a client that did
    not finish in time), by its log; None where the log is not found. Such a cycle's MIDI events
    may be dropped, repeated or read half-written by the clients after it."""
    log = os.path.join(os.environ.get("VELMORO_BINARY_DIR", ""), "test-bed", "jackd.log")
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if "XRun" in line)
    except OSError:
        return None


def wait_until(condition, timeout, interval=0.02):
    """Polls condition until it returns something true; returns it, or None on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


class Velmoro:
    """One run of the built program."""

    def __init__(self, process, stdout_path, stderr_path):
        self.process = process
        self.pid = process.pid
        self._stdout_path = stdout_path
        self._stderr_path = stderr_path

    @classmethod
    def start(cls, binary=None, env=None, args=()):
        """Starts the program on the fixture's DISPLAY; env entries are added or, as None, removed."""
        environment = dict(os.environ)
        environment["QT_QPA_PLATFORM"] = "xcb"
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        if not environment.get("DISPLAY"):
            raise E2EError("DISPLAY is not set; the test needs the xvfb fixture")
        state = tempfile.mkdtemp(prefix="velmoro-e2e-")
        stdout_path = os.path.join(state, "stdout")
        stderr_path = os.path.join(state, "stderr")
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            process = subprocess.Popen([binary or binary_path(), *args], env=environment,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        return cls(process, stdout_path, stderr_path)

    def stdout_text(self):
        with open(self._stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr_text(self):
        with open(self._stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def _fail(self, what):
        code = self.process.poll()
        state = "running" if code is None else f"exited with {code}"
        raise E2EError(f"{what} (program {state}; stderr: {self.stderr_text()!r})")

    def wait_window(self, title_regex, timeout=30.0):
        """Waits until a window of this program with a matching title is mapped; returns its id.
        The bound is wide: a sanitizer build on a loaded machine starts several times slower."""
        found = wait_until(lambda: self.process.poll() is not None
                           or visible_windows(title_regex, self.pid), timeout)
        if not found or found is True:
            self._fail(f"no window titled {title_regex!r} within {timeout} s")
        return found[0]

    def wait_window_gone(self, window, timeout=5.0):
        """Waits until the window is no longer mapped."""
        def gone():
            result = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                                    check=False)
            return result.returncode != 0 or "IsViewable" not in result.stdout
        if not wait_until(gone, timeout):
            self._fail(f"window {window} still mapped after {timeout} s")

    def focus(self, window):
        """Gives the window the keyboard focus and waits until it has it: through the window
        manager when one runs (as a click on the window would), else from the X server."""
        if window_manager_runs():
            xdotool("windowactivate", "--sync", window)
        else:
            xdotool("windowfocus", "--sync", window)

    def point(self, window, x, y):
        """Moves the pointer to (x, y) inside the window and waits until it is there. --sync waits
        for a movement, and the X server keeps the pointer where the last test left it, so the
        pointer is parked in the root's corner first."""
        xdotool("mousemove", "0", "0")
        xdotool("mousemove", "--window", window, "--sync", str(x), str(y))

    def click(self, window, x, y, button=1):
        """A real pointer click at (x, y) inside the window."""
        self.point(window, x, y)
        xdotool("click", str(button))

    def drag_over_keys(self, window, keys=(0, 1, 2)):
        """A real drag with the pointer: the button goes down on the first key, the pointer
        enters each key in turn (and moves a little within it), and the button is released over
        the last one."""
        menu_height = MAIN.menu_height(window)
        self.point(window, *MAIN.on_key(keys[0], menu_height))
        xdotool("mousedown", "1")
        time.sleep(0.05)
        path = []
        for index in keys:
            x, y = MAIN.on_key(index, menu_height)
            path += [(x, y), (x + 1, y)]
        for x, y in path[1:]:  # --sync waits for a movement, so never to where the pointer is
            xdotool("mousemove", "--window", window, "--sync", str(x), str(y))
            time.sleep(0.05)
        xdotool("mouseup", "1")

    def keys(self, window, *keys):
        """Focuses the window and types key combinations ("alt+f", "x", "Tab") one by one. One
        with alt opens a menu of the menu bar: the next key waits until the menu shows."""
        self.focus(window)
        for i, key in enumerate(keys):
            xdotool("key", "--clearmodifiers", key)
            if key.startswith("alt+") and i + 1 < len(keys):
                self.wait_menu(key)

    def menus(self):
        """Ids of the program's menus that are showing: its windows that bypass the window
        manager (override-redirect), as popups do. (The window type Qt gives a menu is not
        always a menu's: the Help menu has been seen as "normal".)"""
        def is_popup(window):
            result = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                                    timeout=5, check=False)
            return "Override Redirect State: yes" in result.stdout
        return [w for w in visible_windows("", self.pid) if is_popup(w)]

    def wait_menu(self, opened_by, timeout=5.0):
        """Waits until a menu of the program shows (the window thread has opened it: the keys
        typed next go to it)."""
        if not wait_until(self.menus, timeout):
            self._fail(f"no menu showed within {timeout} s after {opened_by}")

    def exit_quietly(self, window):
        """File -> Exit by keyboard; checks that the program ended with exit code 0 and printed
        nothing on stderr."""
        self.keys(window, "alt+f", "x")
        code = self.wait_exit()
        check(code == 0, f"File -> Exit ended the program with {code}")
        stderr = self.stderr_text()
        check(stderr == "", f"the program printed on stderr: {stderr!r}")

    def wait_exit(self, timeout=ExitWait):
        """The exit code once the program has ended, or None if it still runs after timeout."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def own_jack_ports(self, client="Velmoro"):
        """The JACK ports of the program's clients ("Velmoro:out", "Velmoro (2):in", ...)."""
        return jack_ports(rf"^{client}( \(\d+\))?:")

    def stop(self):
        """Ends the program if it still runs (a test's clean-up)."""
        if self.process.poll() is None:
            self.process.terminate()
            if self.wait_exit(3.0) is None:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def read_boxes(self, main_window, while_up=None, timeout=15.0):
        """Closes the program's message boxes as they come, the one shown last first, while the
        window while_up is still mapped (or, without one, until none is left); returns their
        number."""
        def boxes():
            return [w for w in visible_windows("^Velmoro$", self.pid) if w != main_window]
        def done():
            return while_up is None or not visible_windows(while_up, self.pid)
        read = 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            up = boxes()
            if up:
                read += 1
                self.keys(up[-1], "Return")
                self.wait_window_gone(up[-1])
                # A box the one just read held back shows within a moment.
                wait_until(boxes, 0.3, interval=0.05)
            elif done():
                break
            else:
                # The next box, or the window gone: whichever comes first.
                wait_until(lambda: boxes() or done(), max(deadline - time.monotonic(), 0.0),
                           interval=0.05)
        return read


class PrivateJackServer:
    """A JACK server (dummy driver) of the test's own, which it may stop, stall (SIGSTOP) and
    start again; what the test starts afterwards uses it. It is named after the shared test
    server: JACK's registry of servers has eight places and frees one left by a killed server
    only when a server of that name starts again."""

    def __init__(self):
        if not os.environ.get("JACK_DEFAULT_SERVER", "").endswith("-private"):
            os.environ["JACK_DEFAULT_SERVER"] = \
                os.environ.get("JACK_DEFAULT_SERVER", "velmoro") + "-private"
        self.process = None

    def start(self):
        # A few tries: the registry's places are shared with every JACK server of the machine,
        # and one that starts or stops beside us can hold them for a moment. A machine with no
        # free place fails at once: trying again would not free one. Whether the server answers
        # is judged by the fixture's own script.
        wait_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jackd.sh")
        said = ""
        for attempt in range(1, 4):
            with tempfile.NamedTemporaryFile(prefix="jackd-", suffix=".log") as log:
                self.process = subprocess.Popen(
                    ["jackd", "--no-realtime", "-n", os.environ["JACK_DEFAULT_SERVER"], "-d",
                     "dummy", "-r", "48000", "-p", "256"], stdout=log, stderr=subprocess.STDOUT)
                try:
                    waited = subprocess.run(
                        [wait_script, "wait", os.environ["JACK_DEFAULT_SERVER"],
                         str(self.process.pid), log.name], capture_output=True, text=True,
                        timeout=20)
                    said = waited.stderr.strip()
                    code = waited.returncode
                except subprocess.TimeoutExpired:
                    said, code = "jackd.sh wait did not return in 20 s", 1
            if code == 0:
                return
            self.stop()
            check(code != 2 or "no free JACK server slot" not in said, said)
            print(f"the private jackd did not start (try {attempt} of 3): {said}",
                  file=sys.stderr)
            time.sleep(1.0)
        check(False, f"the private jackd did not start: {said}")

    def stall(self):
        os.kill(self.process.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.process.pid, signal.SIGCONT)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.resume()
        self.process.terminate()  # a killed server would keep its place in the registry
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.stop()


def started_past_setup(peer):
    """The program with both ports on the peer, once its setup dialog's "Ok" has opened them
    and the start-up messages reached the peer; returns it and its main window."""
    app = Velmoro.start()
    setup = app.wait_window(SETUP.title)
    app.click(setup, *SETUP.CmdOk)
    main_window = app.wait_window("^Velmoro$")
    app.wait_window_gone(setup)
    check(peer.wait_for(2, 5.0), "the start-up messages did not reach the peer")
    return app, main_window
