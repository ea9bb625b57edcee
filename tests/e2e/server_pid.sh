# Sourced by the fixture scripts: the server each starts is known by its pid file.

# True if the server of this pid file is still running.
server_running() {
    [[ -f "$1" ]] && kill -0 "$(cat "$1")" 2>/dev/null
}

# Stops the server of this pid file and waits until it has gone, so that the next start finds
# its resources (display, server name) free.
stop_server() {
    local pidfile=$1 pid
    [[ -f "$pidfile" ]] || return 0
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
}
