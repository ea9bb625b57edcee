#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack and checks it as Debian would: lintian
# reports no error and no warning, and the packaged program holds no path of the tree it was
# built from.
#   debian_package_passes_lintian.sh CPACK BUILD_DIR SOURCE_DIR SANITIZED(0|1)
set -euo pipefail
cpack=$1 build=$2 source=$3 sanitized=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$work"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

# Every tag of level warning or above fails; the notice lintian gives when it runs as root is
# not about the package.
status=0
report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
report=$(grep -vx 'running with root privileges is not recommended!' <<<"$report" || true)
if [[ $status -ne 0 || -n $report ]]; then
    echo "$report" >&2
    fail "lintian finds fault with $(basename "$deb") (status $status)"
fi

dpkg-deb -x "$deb" "$work/root"
# A sanitizer build names the source file of every check it reports, as it should; nothing
# else of the source tree may be in the program.
paths=$(strings -a "$work/root/usr/bin/velmoro" | grep -F "$source" || true)
if [[ $sanitized == 1 ]]; then
    paths=$(grep -Ev '\.(cpp|h)$' <<<"$paths" || true)
fi
[[ -z $paths ]] || fail "the packaged program holds paths of the source tree: $paths"
echo "$(basename "$deb"): lintian has no error or warning"
