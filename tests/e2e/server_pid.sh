# Sourced by the fixture scripts: the server each starts is known by its pid file.

# True while the process runs. One that has ended but is not reaped yet (its parent, the fixture
# script, is gone, and reaping falls to init, which may take seconds) has let go of everything.
process_alive() {
    local state
    state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [[ -n "$state" && "$state" != Z ]]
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
