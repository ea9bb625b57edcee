#!/usr/bin/env bash
# Builds the Debian package as it is shipped, from an optimised build of the program alone (with
# Debian's hardening flags) in a folder of its own under the build tree, and checks it as Debian
# would: lintian, pedantic, reports nothing (but one tag, below), and the packaged program holds no path of the
# tree it was built from.
#   debian_package_passes_lintian.sh CMAKE CPACK BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake=$1 cpack=$2 build=$3 source=$4
release=$build/package-release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" -S "$source" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMORO_BUILD_TESTS=OFF -DVELMORO_BUILD_BENCH=OFF -DVELMORO_WARNINGS_AS_ERRORS=ON \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configuring failed"; }
"$cmake" --build "$release" >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log" >&2; fail "the release build failed"; }
"$cpack" -G DEB --config "$release/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$work"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

# Every tag fails, down to the pedantic ones, but one: the program is built with fortified
# functions, yet the only ones it calls that glibc fortifies (read and write of one byte) are
# checked when compiled, so lintian finds no fortified call in it (the tag's own explanation
# names this case). The flags are checked below instead. The notice lintian gives when it runs
# as root is not about the package.
status=0
report=$(lintian --pedantic --display-info "$deb" 2>&1) || status=$?
report=$(grep -vxF -e 'running with root privileges is not recommended!' \
    -e 'I: velmoro: hardening-no-fortify-functions [usr/bin/velmoro]' <<<"$report" || true)
if [[ $status -ne 0 || -n $report ]]; then
    echo "$report" >&2
    fail "lintian finds fault with $(basename "$deb") (status $status)"
fi

grep -q -- '-D_FORTIFY_SOURCE=2' "$release/build.ninja" ||
    fail "the release build does not fortify functions"

dpkg-deb -x "$deb" "$work/root"
paths=$(strings -a "$work/root/usr/bin/velmoro" | grep -F "$source" || true)
[[ -z $paths ]] || fail "the packaged program holds paths of the source tree: $paths"
echo "$(basename "$deb"): lintian, pedantic, reports nothing"
