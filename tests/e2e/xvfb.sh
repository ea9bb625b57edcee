#!/usr/bin/env bash
# Starts or stops the X server the end-to-end tests draw on.
#   xvfb.sh start|stop DISPLAY STATE_DIR
set -euo pipefail
action=$1 display=$2 state=$3
pidfile="$state/xvfb.pid"
mkdir -p "$state"
case "$action" in
start)
    if [[ -f "$pidfile" ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
        exit 0
    fi
    rm -f "/tmp/.X${display#:}-lock"
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 100); do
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
    if [[ -f "$pidfile" ]]; then
        kill "$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    fi
    ;;
esac
