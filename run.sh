#!/usr/bin/env bash
# Builds Velmoro (installing what it needs) and starts it. Only what the install and the Debian
# package take is built (the program, its synthesizer's plug-in, the compressed manual page and
# change log), so that `cmake --install build/release` and `cpack` work next; ./test.sh builds
# the tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release --target velmoro_installable
exec build/release/app/velmoro "$@"
