#!/usr/bin/env bash
# Checks the sources: shellcheck finds no warning in the shell scripts and pyflakes nothing in the
# Python ones; clang-format finds nothing to change in the C and C++ sources, and clang-tidy
# (.clang-tidy) finds nothing in our code. Needs the compile commands of a configured build
# (default build/ci, which ./test.sh makes).
#   scripts/check-source.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
scripts/install-deps.sh check

status=0
# The shell scripts: those named .sh and those whose first line runs a shell.
mapfile -t shells < <(git ls-files '*.sh')
while IFS= read -r file; do
    [[ $file == *.sh ]] && continue
    if head -n 1 "$file" | grep -qE '^#!.*(/|env )(ba)?sh$'; then
        shells+=("$file")
    fi
done < <(git ls-files)
echo "shellcheck: ${#shells[@]} files"
if ! shellcheck -S warning "${shells[@]}"; then
    echo "shellcheck: the warnings above"
    status=1
fi
mapfile -t pythons < <(git ls-files '*.py')
echo "pyflakes: ${#pythons[@]} files"
if ! pyflakes3 "${pythons[@]}"; then
    echo "pyflakes: the findings above"
    status=1
fi

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
echo "clang-format: ${#sources[@]} files"
if ! clang-format --dry-run -Werror "${sources[@]}"; then
    echo "clang-format: the files above differ from .clang-format (run clang-format -i on them)"
    status=1
fi

if [[ ! -f "$build/compile_commands.json" ]]; then
    echo "clang-tidy: no $build/compile_commands.json; configure that build first" >&2
    exit 1
fi
# Only the translation units of our own sources; generated moc code is left out by the header
# filter in .clang-tidy.
root=$(pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run-clang-tidy -p "$build" -j "$(nproc)" -quiet "^$root/(app|midi|ui|tests|bench)/" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' >"$log" || true
findings=$(grep -cE '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$log" || true)
if [[ "$findings" -ne 0 ]]; then
    grep -E -A3 '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$log"
    echo "clang-tidy: $findings findings"
    status=1
else
    echo "clang-tidy: no findings"
fi
exit $status
