#!/usr/bin/env bash
# Draws docs/main-window.png from the program itself: the release build (what ./run.sh builds)
# on an X server of its own (Xvfb) under the window manager the tests use (Openbox), started
# without JACK, "Ok" pressed in MIDI Setup and any box closed, then the main window's own area
# grabbed: no frame, nothing of the screen around it.
# Needs what ./test.sh installs (Xvfb, openbox, xdotool, g++ and Qt 6).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/main-window.png}
work=$(mktemp -d)
display=
cleanup() {
    if [[ -n $display ]]; then
        tests/e2e/openbox.sh stop "$display" "$work" || true
        tests/e2e/xvfb.sh stop "$display" "$work" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

cmake --preset release >/dev/null
cmake --build --preset release --target velmoro_installable >/dev/null
read -ra qt <<<"$(pkg-config --cflags --libs Qt6Gui)"
g++ -std=c++20 -fPIC -O1 scripts/art/grab_window.cpp -o "$work/grab_window" "${qt[@]}"

# The first display no X server holds.
for number in $(seq 300 399); do
    if [[ ! -e /tmp/.X11-unix/X$number && ! -e /tmp/.X$number-lock ]]; then
        display=:$number
        break
    fi
done
[[ -n $display ]] || { echo "no free X display from :300 to :399" >&2; exit 1; }
tests/e2e/xvfb.sh start "$display" "$work"
tests/e2e/openbox.sh start "$display" "$work"

mkdir -m 700 "$work/runtime"
DISPLAY=$display XDG_RUNTIME_DIR=$work/runtime JACK_DEFAULT_SERVER=velmoro-no-server \
    JACK_NO_START_SERVER=1 VELMORO_BINARY_DIR=$PWD/build/release \
    /usr/bin/python3 - "$work/grab_window" "$out" <<'PY'
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
from e2e_lib import MAIN, SETUP, Velmoro, check  # noqa: E402

grab, out = sys.argv[1], sys.argv[2]
with Velmoro.start(binary=os.path.join("build", "release", "app", "velmoro")) as app:
    setup = app.wait_window(SETUP.title)
    # Without sound a box says so, before the dialog; until "Ok" the main window is not up.
    app.read_boxes(None, timeout=5.0)
    app.click(setup, *SETUP.CmdOk)
    main_window = app.wait_window(MAIN.title)
    app.wait_window_gone(setup)
    app.read_boxes(main_window, timeout=5.0)
    # The pointer off the window, so that nothing shows as hovered.
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
    subprocess.run([grab, str(main_window), out], check=True)
    app.exit_quietly(main_window)
check(os.path.getsize(out) > 0, f"nothing written to {out}")
PY
echo "drew $out"
