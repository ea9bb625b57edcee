#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack and checks it as Debian would: lintian
# reports no error and no warning, and the packaged program holds no path of the tree it was
# built from.
#   debian_package_passes_lintian.sh CPACK BUILD_DIR SOURCE_DIR
set -euo pipefail
cpack=$1 build=$2 source=$3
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
if grep -qF "$source" "$work/root/usr/bin/velmoro"; then
    fail "the packaged program holds the source path $source"
fi
echo "$(basename "$deb"): lintian has no error or warning"
