#!/usr/bin/env bash
# Starts or stops the X server the end-to-end tests draw on.
#   xvfb.sh start|stop DISPLAY STATE_DIR
set -euo pipefail
source "$(dirname "$0")/server_pid.sh"
action=$1 display=$2 state=$3
pidfile="$state/xvfb.pid"
mkdir -p "$state"
case "$action" in
start)
    if server_running "$pidfile"; then
        exit 0
    fi
    lock="/tmp/.X${display#:}-lock"
    if [[ -e $lock ]]; then
        # Another X server holds the display: never take it from under its owner.
        owner=$(tr -d ' ' <"$lock" 2>/dev/null || true)
        if [[ -n $owner ]] && kill -0 "$owner" 2>/dev/null; then
            echo "X display $display is in use (process $owner): configure the build with" \
                "-DVELMORO_TEST_DISPLAY=:N for a free one." >&2
            exit 1
        fi
        rm -f "$lock"  # left by a server that is gone
    fi
    # -noreset: the readiness check is the last client to leave, and a server resetting then
    # refuses whoever connects next.
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset >"$state/xvfb.log" 2>&1 &
    pid=$!
    echo $pid >"$pidfile"
    for _ in $(seq 100); do
        # Our own server must be the one answering: a server still going away on the same
        # display would answer too, and then vanish under the tests.
        if ! kill -0 "$pid" 2>/dev/null; then
            break
        fi
        if DISPLAY=$display xdpyinfo >/dev/null 2>&1; then
            exit 0
        fi
        sleep 0.1
    done
    echo "Xvfb did not start on $display:" >&2
    cat "$state/xvfb.log" >&2
    exit 1
    ;;
stop)
    stop_server "$pidfile"
    ;;
esac
