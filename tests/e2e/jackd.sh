#!/usr/bin/env bash
# Starts or stops the JACK server (dummy driver) the MIDI tests run against.
#   jackd.sh start|stop SERVER_NAME STATE_DIR
# and, for the tests that run a server of their own (which they stop or stall), started by them:
#   jackd.sh wait SERVER_NAME PID LOG_FILE
# waits until it answers; exit status 2 when it ended, saying why (no free server slot).
#   jackd.sh run SERVER_NAME STATE_DIR -- COMMAND...
# runs a test on the shared server once it answers: one that has stopped answering is started
# anew first, saying what held it; a test that fails while the server does not answer runs once
# more on a new one.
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

# Whether the server answers a new client within 5 s.
answers() {
    [[ "$(JACK_DEFAULT_SERVER=$server timeout 5 jack_wait -c 2>/dev/null)" == running ]]
}

# What holds a server that does not answer, on stderr: its threads, and every process that has
# JACK's shared memory mapped (its clients) with its state. jackd2's request thread blocks for
# good when a client stops reading what it is sent (stopped, or starved of the processor while
# every cycle runs late), and every client's next request then waits with it.
say_what_holds() {
    local pid=$1 why=$2 task process
    echo "the shared JACK server $server (pid $pid) $why; its threads:" >&2
    for task in /proc/"$pid"/task/*; do
        echo "  $(cat "$task/comm" 2>/dev/null) state $(process_state "$task")" \
            "waiting in $(cat "$task/wchan" 2>/dev/null)" >&2
    done
    echo "processes with JACK's shared memory mapped:" >&2
    for process in /proc/[0-9]*; do
        if grep -q "/dev/shm/jack" "$process/maps" 2>/dev/null; then
            echo "  ${process#/proc/} $(tr '\0' ' ' <"$process/cmdline" | cut -c1-120) state" \
                "$(process_state "$process")" >&2
        fi
    done
    echo "the end of its log:" >&2
    tail -n 20 "$state/jackd.log" >&2 2>/dev/null || true
}

# Whether the shared server runs but does not answer, saying what holds it.
held() {
    server_running "$pidfile" && ! answers &&
        say_what_holds "$(cat "$pidfile")" "did not answer within 5 s"
}

# Stops a held server (it ends only when killed) and starts another of the same name.
start_anew() {
    local old
    old=$(cat "$pidfile")
    stop_server "$pidfile"
    # A server of the same name starts only once the old one has been reaped, not merely ended:
    # JACK's registry takes a process that exists for a server that runs.
    for _ in $(seq 100); do
        [[ -e /proc/$old ]] || break
        sleep 0.1
    done
    start_shared
}

# Whether a thread of the server has waited to send to a client for the last ten looks, a
# second apart: the wedge above, seen without asking the server anything (a client opened to
# ask would show in the graph the test watches).
sending_blocked() {
    local pid=$1 task
    for task in /proc/"$pid"/task/*; do
        [[ "$(cat "$task/wchan" 2>/dev/null)" == sock_alloc_send_pskb ]] && return 0
    done
    return 1
}

# Runs the test, in a process group of its own; a test whose server stays wedged for 10 s is
# ended (a client's opening would otherwise wait out the test's timeout), with what held it said
# and $ended_held left behind.
ended_held="$state/ended-held.$$"
run_watched() {
    setsid "$@" &
    local test=$! jackd_pid
    jackd_pid=$(cat "$pidfile" 2>/dev/null || true)
    (
        # Ended with the test, at once: a nap left behind would hold the test's output open.
        trap 'kill "$nap" 2>/dev/null; exit 0' TERM
        blocked=0
        while [[ -n "$jackd_pid" ]] && kill -0 "$test" 2>/dev/null; do
            sleep 1 &
            nap=$!
            wait "$nap"
            if sending_blocked "$jackd_pid"; then
                blocked=$((blocked + 1))
            else
                blocked=0
            fi
            if [[ $blocked -ge 10 ]]; then
                say_what_holds "$jackd_pid" "has waited 10 s to send to a client"
                touch "$ended_held"
                kill -KILL -- -"$test" 2>/dev/null || true
                break
            fi
        done
    ) &
    local watcher=$! status=0
    wait "$test" || status=$?
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    return "$status"
}

start_shared() {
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
        return 1
    fi
}

case "$action" in
start)
    if server_running "$pidfile"; then
        exit 0
    fi
    start_shared
    ;;
stop)
    stop_server "$pidfile"
    ;;
run)
    shift 3
    [[ "${1:-}" == -- ]] && shift
    if held; then
        echo "starting it anew for this test" >&2
        start_anew
    fi
    status=0
    run_watched "$@" || status=$?
    if [[ $status -ne 0 ]] && { [[ -f $ended_held ]] || held; }; then
        echo "the test failed while the server did not answer: once more, on a new server" >&2
        rm -f "$ended_held"
        start_anew
        exec "$@"
    fi
    exit "$status"
    ;;
esac
