#!/usr/bin/env bash
# Builds Velmoro (installing what it needs) and starts it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/app/velmoro "$@"
