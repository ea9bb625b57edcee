#!/usr/bin/env bash
# Builds Velmoro and runs every test (installing what they need).
#   ./test.sh          the debug build
#   ./test.sh --asan   the build with AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")"
preset=default
if [[ "${1:-}" == "--asan" ]]; then
    preset=asan
fi
scripts/install-deps.sh test
cmake --preset "$preset" -DVELMORO_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
