#!/usr/bin/env bash
# Starts or stops a private PipeWire stack, as a desktop without JACK runs it: a session bus,
# pipewire, wireplumber and pipewire-pulse, with a null sink as the default sink.
#   pipewire.sh start|stop STATE_DIR [NAME ROOT]
#
# Everything lives under STATE_DIR/NAME (NAME is "pipewire" unless given): the runtime folder its
# clients find it by (give them XDG_RUNTIME_DIR=STATE_DIR/NAME/runtime), its configuration and
# state folders, the bus and the logs. With ROOT, the stack is the newer PipeWire that
# pipewire_newer.sh unpacks there (fetched first when it is not there yet), run from that folder;
# without, the system's. So it never meets the user's session nor another checkout's stack, and none of the
# user's saved volumes or routes apply. Stopping ends every process it started and waits for them.
set -euo pipefail
source "$(dirname "$0")/server_pid.sh"
action=$1 state=$2 name=${3:-pipewire} root=${4:-}
home="$state/$name"
pids="$home/pids"
runtime="$home/runtime"
sink=velmoro_null

stop_all() {
    # The last started first, so that no client sees its server vanish before it ends.
    local pidfile
    [[ -d "$pids" ]] || return 0
    for name in pulse wireplumber pipewire dbus; do
        pidfile="$pids/$name.pid"
        stop_server "$pidfile"
    done
}

# Starts one process of the stack in the background: NAME COMMAND...; its log is NAME.log.
start_one() {
    local name=$1
    shift
    "$@" >"$home/$name.log" 2>&1 &
    echo $! >"$pids/$name.pid"
}

# Waits up to 5 s for the socket a server listens on.
wait_for_socket() {
    for _ in $(seq 100); do
        [[ -S "$1" ]] && return 0
        sleep 0.05
    done
    echo "no socket $1" >&2
    return 1
}

start_all() {
    # Its sockets live in the runtime folder, and a socket's path has at most 107 bytes.
    local longest="$runtime/pipewire-0-manager.lock"
    if (( ${#longest} > 107 )); then
        echo "the build folder's path is too long for PipeWire's sockets: $runtime" >&2
        return 1
    fi
    mkdir -p "$pids" "$runtime" "$home/config/wireplumber/bluetooth.lua.d" "$home/state"
    chmod 700 "$runtime"
    # No Bluetooth here. WirePlumber 0.4's Bluetooth monitor brings in its logind module, which
    # cannot start where no logind runs (the ALSA test guest), and that ends WirePlumber
    # ("disconnected from pipewire", exit code 70) before its ALSA monitor bridges the sequencer.
    echo 'bluez_monitor.enabled = false' \
        >"$home/config/wireplumber/bluetooth.lua.d/80-velmoro-no-bluetooth.lua"
    export XDG_RUNTIME_DIR=$runtime XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state
    unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER PULSE_RUNTIME_PATH
    start_one dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$runtime/bus"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
    wait_for_socket "$runtime/bus" || return 1
    start_one pipewire pipewire
    wait_for_socket "$runtime/pipewire-0" || return 1
    start_one wireplumber wireplumber
    start_one pulse pipewire-pulse
    local ready=
    for _ in $(seq 200); do
        if pactl info >/dev/null 2>&1; then
            ready=1
            break
        fi
        sleep 0.05
    done
    if [[ -z "$ready" ]]; then
        echo "pipewire-pulse did not answer" >&2
        return 1
    fi
    pactl load-module module-null-sink "sink_name=$sink" \
        "sink_properties=device.description=Velmoro-test-null-sink" >/dev/null
    # The session manager makes a new sink the default once it has seen it.
    for _ in $(seq 200); do
        pactl set-default-sink "$sink" 2>/dev/null || true
        if [[ "$(pactl get-default-sink 2>/dev/null)" == "$sink" ]]; then
            return 0
        fi
        sleep 0.05
    done
    echo "the null sink did not become the default sink" >&2
    return 1
}

case "$action" in
start)
    if [[ -n "$root" ]]; then
        "$(dirname "$0")/pipewire_newer.sh" fetch "$root"
        while IFS= read -r line; do
            export "${line?}"
        done < <("$(dirname "$0")/pipewire_newer.sh" env "$root")
    fi
    if server_running "$pids/pulse.pid" && server_running "$pids/pipewire.pid" &&
        server_running "$pids/wireplumber.pid"; then
        exit 0
    fi
    stop_all
    if ! start_all; then
        for log in dbus pipewire wireplumber pulse; do
            if [[ -s "$home/$log.log" ]]; then
                echo "--- $log:" >&2
                cat "$home/$log.log" >&2
            fi
        done
        stop_all
        exit 1
    fi
    ;;
stop)
    stop_all
    ;;
esac
