#!/usr/bin/env bash
# Inside the ALSA test guest: runs a command beside a PipeWire stack of its own (e2e/pipewire.sh:
# a session bus, pipewire, wireplumber and pipewire-pulse) whose session manager bridges the
# guest's ALSA sequencer, as on a desktop with MIDI hardware. The stack is started for the command
# and stopped after it, so the guest's other tests see a sequencer no bridge holds.
#   with_pipewire.sh COMMAND [ARGS...]
# The command gets XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS of the stack, and runs once the
# bridge shows every port of the first VirMIDI card (at most 60 s). Its exit status is handed
# back; a stack or bridge that does not come up fails with its logs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
pipewire_sh=$here/../e2e/pipewire.sh
[[ $# -gt 0 ]] || { echo "usage: with_pipewire.sh COMMAND [ARGS...]" >&2; exit 2; }

fail() {
    echo "with_pipewire: $*" >&2
    exit 1
}

[[ -e /dev/snd/seq ]] || fail "no ALSA sequencer here (run it in the ALSA test guest)"
card=$(sed -n 's/^ *\([0-9]*\) \[VirMIDI *\].*/\1/p' /proc/asound/cards | head -n 1)
[[ -n $card ]] || fail "no VirMIDI card in /proc/asound/cards: $(cat /proc/asound/cards)"

# On the guest's own tmpfs: the machine's root is read-only here.
state=$(mktemp -d /tmp/velmoro-pipewire.XXXXXX)
home=$state/pipewire
stop_stack() {
    "$pipewire_sh" stop "$state" || true
    rm -rf "$state"
}
trap stop_stack EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
"$pipewire_sh" start "$state" || fail "the PipeWire stack did not start"
export XDG_RUNTIME_DIR=$home/runtime
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus

# The session manager's ALSA monitor makes the bridge ("Midi-Bridge") with a port each way for
# every port of the sequencer's clients; the card's raw devices are clients "Virtual Raw MIDI
# CARD-0" to "CARD-3".
bridged() {
    local ports
    ports=$(pw-cli ls Port 2>/dev/null) || return 1
    for device in 0 1 2 3; do
        [[ $(grep -c "port.alias = \"Virtual Raw MIDI $card-$device:" <<<"$ports") -ge 2 ]] ||
            return 1
    done
}
deadline=$((SECONDS + 60))
until bridged; do
    if [[ $SECONDS -ge $deadline ]]; then
        echo "with_pipewire: the session manager did not bridge card $card's ports in 60 s" >&2
        echo "--- nodes:" >&2
        pw-cli ls Node >&2 || true
        echo "--- wireplumber:" >&2
        tail -n 40 "$home/wireplumber.log" >&2 || true
        exit 1
    fi
    sleep 0.2
done

status=0
"$@" || status=$?
exit "$status"
