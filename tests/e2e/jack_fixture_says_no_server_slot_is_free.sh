#!/usr/bin/env bash
# On a machine whose JACK registry of servers is full, jackd ends at once saying "Too many
# servers already active". The fixture script then fails at once with that reason, well before
# its 15 s wait for the server is out, and leaves no pid file behind; a jackd that ends for
# another reason is said with its own output. A stand-in jackd on PATH plays the full machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# run_fixture WHAT_JACKD_PRINTS: runs the fixture's start with a jackd that prints it and ends.
run_fixture() {
    cat >"$work/bin/jackd" <<FAKE
#!/bin/sh
echo "jackdmp 1.9.22"
echo "$1" >&2
exit 255
FAKE
    chmod +x "$work/bin/jackd"
    rm -rf "$work/state"
    status=0
    PATH="$work/bin:$PATH" timeout 10 "$here/jackd.sh" start velmoro-no-such-server \
        "$work/state" 2>"$work/said" || status=$?
}

run_fixture "Too many servers already active"
[[ $status -ne 0 ]] || fail "the fixture started with no free server slot"
[[ $status -ne 124 ]] || fail "the fixture waited out its time instead of failing at once"
grep -q 'no free JACK server slot on this machine: jackd says "Too many servers already active"' \
    "$work/said" || fail "the fixture did not say why: $(cat "$work/said")"
[[ ! -e "$work/state/jackd.pid" ]] || fail "the fixture left the pid file of a server it lost"

run_fixture "cannot use real-time scheduling"
[[ $status -ne 0 && $status -ne 124 ]] || fail "a jackd that ended gave status $status"
grep -q "jackd ended before it answered" "$work/said" || fail "not said: $(cat "$work/said")"
grep -q "cannot use real-time scheduling" "$work/said" || fail "jackd's output is not shown"
grep -q "no free JACK server slot" "$work/said" && fail "another failure was said as a full machine"
echo "the fixture fails at once and says why"
