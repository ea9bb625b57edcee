# shellcheck shell=bash
# Sourced by the fixture scripts: the server each starts is known by its pid file.

# True while the process runs. One that has ended but is not reaped yet (its parent, the fixture
# script, is gone, and reaping falls to init, which may take seconds) has let go of everything.
process_alive() {
    local state
    state=$(process_state "/proc/$1") || return 1
    [[ -n "$state" && "$state" != Z ]]
}

# The state letter of a process or thread (/proc/PID or /proc/PID/task/TID): R, S, T, Z...
process_state() {
    sed 's/^.*) //' "$1/stat" 2>/dev/null | cut -d' ' -f1
}

# True if the server of this pid file is still running.
server_running() {
    [[ -f "$1" ]] && process_alive "$(cat "$1")"
}

# Waits until the process has ended, for at most the given tenths of a second; false if it
# still runs then.
wait_process_gone() {
    local pid=$1 tenths=$2
    for _ in $(seq "$tenths"); do
        process_alive "$pid" || return 0
        sleep 0.1
    done
    ! process_alive "$pid"
}

# Stops the server of this pid file and waits until it has gone, so that the next start finds
# its resources (display, server name) free.
stop_server() {
    local pidfile=$1 pid
    [[ -f "$pidfile" ]] || return 0
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    wait_process_gone "$pid" 50 || true
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
}

# Waits until the JACK server of this name, started as the given pid with its output in the log
# file, answers its clients: at most 15 s, and not a moment longer once the server has ended.
# A server that ended because the machine has no free place in JACK's registry of servers (it
# holds eight, shared by every JACK user of the machine) is said as such, so that the tests
# behind it fail at once with the reason instead of waiting out their time.
wait_jack_ready() {
    local server=$1 pid=$2 log=$3
    for _ in $(seq 150); do
        if ! process_alive "$pid"; then
            if grep -q "Too many servers already active" "$log" 2>/dev/null; then
                echo "no free JACK server slot on this machine: jackd says \"Too many servers" \
                    "already active\" (other JACK servers hold every place; stop one or run" \
                    "the tests later)" >&2
            else
                echo "jackd ended before it answered:" >&2
                cat "$log" >&2 2>/dev/null || true
            fi
            return 2
        fi
        if [[ "$(JACK_DEFAULT_SERVER=$server jack_wait -c 2>/dev/null)" == running ]]; then
            return 0
        fi
        sleep 0.1
    done
    echo "jackd did not answer within 15 s:" >&2
    cat "$log" >&2 2>/dev/null || true
    return 1
}
