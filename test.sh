#!/usr/bin/env bash
# Builds Velmoro and runs every test (installing what they need), with compiler warnings as errors.
#   ./test.sh          the debug build (preset ci)
#   ./test.sh --asan   the build with AddressSanitizer and UndefinedBehaviorSanitizer (preset ci-asan)
set -euo pipefail
cd "$(dirname "$0")"
preset=ci
if [[ "${1:-}" == "--asan" ]]; then
    preset=ci-asan
fi
scripts/install-deps.sh test
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
