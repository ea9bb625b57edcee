#!/usr/bin/env bash
# What the ALSA guest's tests rely on when they run a command inside: its arguments as given, its
# stdout, stderr and exit status handed back apart, the caller's working folder and test
# settings (and not the rest of its environment), the machine's files at their paths but
# read-only, a writable /tmp, the share both sides write, the guest's X server with its window
# manager, and a command that overruns its time ended with status 124.
#   alsa_guest_runs_commands.sh           (through ctest, fixture alsa_guest)
set -euo pipefail
script=$(realpath "$0")
: "${VELMORO_ALSA_GUEST:?run this through ctest (fixture alsa_guest)}"
guest() {
    "$VELMORO_ALSA_GUEST" run "$VELMORO_ALSA_STATE" "$@"
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

status=0
guest -- bash -c 'echo "out $1"; echo "err $2" >&2; exit 3' - "a b" "c'd" >"$out" 2>"$err" ||
    status=$?
[[ $status -eq 3 && $(cat "$out") == "out a b" && $(cat "$err") == "err c'd" ]] ||
    fail "status $status, stdout '$(cat "$out")', stderr '$(cat "$err")'"

cd "$(dirname "$script")"
got=$(VELMORO_CHECK=kept UNRELATED_SETTING=secret guest -- bash -c \
    'echo "$PWD|$VELMORO_CHECK|${UNRELATED_SETTING-unset}|$DISPLAY|$HOME"')
[[ $got == "$PWD|kept|unset|:0|/root" ]] ||
    fail "working folder|a test setting|another setting|DISPLAY|HOME in the guest: $got"

# shellcheck disable=SC2016  # expanded in the guest
guest -- bash -c 'test -f "$1" && ! touch "$1" 2>/dev/null && touch /tmp/written' - "$script" ||
    fail "the script is not readable, yet read-only, at its path in the guest, or /tmp is not writable"

share=$VELMORO_ALSA_STATE/share
echo "from the host" >"$share/handed-in"
got=$(guest -- bash -c 'cat "$1/handed-in"; echo "from the guest" >"$1/handed-out"' - "$share")
[[ $got == "from the host" && $(cat "$share/handed-out") == "from the guest" ]] ||
    fail "the share did not carry the files both ways: got '$got'"
rm -f "$share/handed-in" "$share/handed-out"

got=$(guest -- wmctrl -m | sed -n 's/^Name: //p')
[[ $got == Openbox ]] || fail "the window manager in the guest is '$got', not Openbox"

started=$SECONDS
status=0
guest --timeout 2 -- sleep 60 || status=$?
[[ $status -eq 124 ]] || fail "a command over its time ended with $status, not 124"
[[ $((SECONDS - started)) -lt 30 ]] || fail "a command over its 2 s took $((SECONDS - started)) s to end"
echo "commands in the guest: arguments, output, status, settings, files, X and timeouts hold"
