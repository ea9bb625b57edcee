#!/usr/bin/env bash
# Starts or stops the JACK server (dummy driver) the MIDI tests run against.
#   jackd.sh start|stop SERVER_NAME STATE_DIR
# and, for the tests that run a server of their own (which they stop or stall), started by them:
#   jackd.sh wait SERVER_NAME PID LOG_FILE
# waits until it answers; exit status 2 when it ended, saying why (no free server slot).
set -euo pipefail
source "$(dirname "$0")/server_pid.sh"
action=$1 server=$2
if [[ "$action" == wait ]]; then
    wait_jack_ready "$server" "$3" "$4"
    exit
fi
state=$3
pidfile="$state/jackd.pid"
mkdir -p "$state"
case "$action" in
start)
    if server_running "$pidfile"; then
        exit 0
    fi
    # Real-time scheduling where the machine grants it: clients that are late for a cycle make
    # the server drop or repeat that cycle's MIDI events, and a loaded machine makes a client
    # without it late.
    realtime=--no-realtime
    if chrt -f 10 true 2>/dev/null; then
        realtime=--realtime
    fi
    JACK_NO_AUDIO_RESERVATION=1 jackd "$realtime" -n "$server" -d dummy -r 48000 -p 256 \
        >"$state/jackd.log" 2>&1 &
    echo $! >"$pidfile"
    if ! wait_jack_ready "$server" "$(cat "$pidfile")" "$state/jackd.log"; then
        stop_server "$pidfile"
        exit 1
    fi
    ;;
stop)
    stop_server "$pidfile"
    ;;
esac
