#!/usr/bin/env bash
# Builds Velmoro (installing what it needs) and starts it. Only the program and its synthesizer's
# plug-in are built; ./test.sh builds the tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release --target velmoro velmoro_synth
exec build/release/app/velmoro "$@"
