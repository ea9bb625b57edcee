#!/usr/bin/env bash
# Builds Velmoro and runs every test (installing what they need), with compiler warnings as errors.
#   ./test.sh          the debug build (preset ci)
#   ./test.sh --asan   the build with AddressSanitizer and UndefinedBehaviorSanitizer (preset ci-asan)
set -euo pipefail
cd "$(dirname "$0")"
preset=ci
rerun=()
if [[ "${1:-}" == "--asan" ]]; then
    preset=ci-asan
    # The sanitizers make the program several times slower, and the tests that judge timing
    # (a cycle missed, a note in its quantum) can then be caught by the machine's own load: a
    # failed test runs once more before it counts. The debug build's run gets no second chance.
    rerun=(--repeat until-pass:2)
fi
scripts/install-deps.sh test
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)" "${rerun[@]}"
