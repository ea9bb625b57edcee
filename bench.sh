#!/usr/bin/env bash
# Builds the optimised program and runs every benchmark on its own X server and JACK server.
#   ./bench.sh            all of them
#   ./bench.sh startup    only those named
# Each benchmark prints its figures as JSON and as a last line "name: key=value ...".
set -euo pipefail
cd "$(dirname "$0")"

# Each entry: a name, then its program under build/release/bench/ and its arguments.
benches=(
    "keyboard keyboard/keyboard --moves ${VELMORO_BENCH_MOVES:-200000}"
    "startup startup/startup --runs ${VELMORO_BENCH_RUNS:-15} --program build/release/app/velmoro"
    "plugin_load startup/plugin_load --runs 40"
    "thru thru/thru"
    "alsa_thru alsa_thru/alsa_thru"
    "pipewire_thru pipewire_thru/pipewire_thru"
    "pipewire_thru_newer pipewire_thru/pipewire_thru"
    "synth synth/synth"
    "synth_memory synth/synth --memory"
    "synth_start_memory synth/synth_start_memory --runs ${VELMORO_BENCH_MEMORY_RUNS:-3}"
    "fuzz fuzz/fuzz --seconds ${VELMORO_BENCH_FUZZ_SECONDS:-60}"
    "flood flood/flood --seconds ${VELMORO_BENCH_FLOOD_SECONDS:-20}"
    "hog hog/hog --seconds ${VELMORO_BENCH_HOG_SECONDS:-20}"
)

display=${VELMORO_BENCH_DISPLAY:-:79}
server=${VELMORO_BENCH_JACK_SERVER:-velmoro-bench}
state=build/release/bench-bed

scripts/install-deps.sh bench
# Older trees built the synthesizer benchmark as a file where its folder now goes.
[[ -f build/release/bench/synth ]] && rm build/release/bench/synth
cmake --preset release -DVELMORO_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset release

mkdir -p "$state/runtime"
chmod 700 "$state/runtime"
peer=
stop_servers() {
    [[ -n "$peer" ]] && kill "$peer" 2>/dev/null
    tests/e2e/jackd.sh stop "$server" "$state" || true
    tests/e2e/openbox.sh stop "$display" "$state" || true
    tests/e2e/xvfb.sh stop "$display" "$state" || true
}
trap stop_servers EXIT
tests/e2e/xvfb.sh start "$display" "$state"
# The window manager the tests use: a desktop has one, and windows map later under it.
tests/e2e/openbox.sh start "$display" "$state"
tests/e2e/jackd.sh start "$server" "$state"
export DISPLAY=$display QT_QPA_PLATFORM=xcb JACK_DEFAULT_SERVER=$server JACK_NO_AUDIO_RESERVATION=1
export XDG_RUNTIME_DIR=$PWD/$state/runtime
# The exact JACK peer, for benchmarks that send or record exact streams.
export VELMORO_EXACT_PEER=$PWD/build/release/tests/support/exact_peer/exact_peer
# A peer client gives the program real ports to list and open, as on a machine with a synth.
/usr/bin/python3 tests/e2e/midi_peer.py --name velmoro-bench-peer --hold >/dev/null 2>&1 &
peer=$!
for _ in $(seq 50); do
    jack_lsp 2>/dev/null | grep -q '^velmoro-bench-peer-out:' && break
    sleep 0.1
done

status=0
for entry in "${benches[@]}"; do
    read -r name program args <<<"$entry"
    if [[ $# -gt 0 && " $* " != *" $name "* ]]; then
        continue
    fi
    echo "== $name"
    if [[ $name == alsa_* ]]; then
        # The ALSA sequencer runs in the test bed's guest kernel (tests/alsa/alsa_guest.sh), on
        # its X server with Openbox; once with the test bed's 2 virtual CPUs, once with 4.
        guest_state=build/release/bench-alsa-guest
        for cpus in 2 4; do
            echo "-- $name, $cpus virtual CPUs"
            if VELMORO_ALSA_GUEST_CPUS=$cpus tests/alsa/alsa_guest.sh start "$guest_state" \
                >/dev/null; then
                # shellcheck disable=SC2086
                tests/alsa/alsa_guest.sh run "$guest_state" --timeout 600 -- \
                    build/release/bench/$program $args || status=1
                tests/alsa/alsa_guest.sh stop "$guest_state" || true
            else
                echo "$name: the guest kernel did not start" >&2
                status=1
            fi
        done
        continue
    fi
    if [[ $name == pipewire_* ]]; then
        # A private PipeWire stack of its own in the bench folder: the system's, or the newer
        # one from backports (tests/e2e/pipewire_newer.sh), which its programs run from.
        stack=(pipewire) run=() pw_jack=pw-jack
        if [[ $name == *_newer ]]; then
            stack=(pipewire-newer "$PWD/build/release/pipewire-newer")
            run=(tests/e2e/pipewire_newer.sh run "${stack[1]}" --)
            pw_jack="$PWD/tests/e2e/pipewire_newer.sh jack ${stack[1]} --"
        fi
        if tests/e2e/pipewire.sh start "$PWD/$state" "${stack[@]}"; then
            # shellcheck disable=SC2086
            env XDG_RUNTIME_DIR="$PWD/$state/${stack[0]}/runtime" \
                DBUS_SESSION_BUS_ADDRESS="unix:path=$PWD/$state/${stack[0]}/runtime/bus" \
                VELMORO_PIPEWIRE_PEER="$PWD/build/release/tests/support/pipewire_peer/pipewire_peer" \
                VELMORO_PW_JACK="$pw_jack" \
                QT_QPA_PLATFORM=offscreen "${run[@]}" build/release/bench/$program $args ||
                status=1
            tests/e2e/pipewire.sh stop "$PWD/$state" "${stack[@]}" || true
        else
            echo "$name: PipeWire did not start" >&2
            status=1
        fi
        continue
    fi
    # shellcheck disable=SC2086  # the arguments are words on purpose
    build/release/bench/$program $args || status=1
done
exit $status
