#!/usr/bin/env bash
# Starts or stops the window manager on the X server the end-to-end tests draw on.
#   openbox.sh start|stop DISPLAY STATE_DIR
set -euo pipefail
source "$(dirname "$0")/server_pid.sh"
action=$1 display=$2 state=$3
pidfile="$state/openbox.pid"
# Openbox reads a relative configuration path from a directory of its own choosing.
config="$(cd "$(dirname "$0")" && pwd)/openbox-rc.xml"
mkdir -p "$state"

# The name the running window manager gives itself, empty while none runs.
window_manager() {
    local check
    check=$(DISPLAY=$display xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null |
        sed -n 's/.*window id # \(0x[0-9a-f]*\).*/\1/p')
    [[ -n "$check" ]] || return 0
    DISPLAY=$display xprop -id "$check" -notype _NET_WM_NAME 2>/dev/null |
        sed -n 's/.*= "\(.*\)"/\1/p'
}

case "$action" in
start)
    if server_running "$pidfile"; then
        exit 0
    fi
    # The X server outlives a window manager that was killed: its check window would still
    # name Openbox, so the new one replaces whatever holds the display.
    DISPLAY=$display openbox --replace --sm-disable \
        --config-file "$config" >"$state/openbox.log" 2>&1 &
    pid=$!
    echo $pid >"$pidfile"
    for _ in $(seq 100); do
        if ! kill -0 "$pid" 2>/dev/null; then
            break
        fi
        # Ready once it has taken the display: its check window names it.
        if [[ "$(window_manager)" == "Openbox" ]] && [[ -n "$(DISPLAY=$display xprop -root \
                _NET_SUPPORTED 2>/dev/null | grep -o _NET_FRAME_EXTENTS)" ]]; then
            exit 0
        fi
        sleep 0.1
    done
    echo "openbox did not start on $display:" >&2
    cat "$state/openbox.log" >&2
    exit 1
    ;;
stop)
    stop_server "$pidfile"
    ;;
esac
