#!/usr/bin/env bash
# Follows the README's steps on a fresh build folder, in their order: builds what ./run.sh
# builds (an optimised build of the release preset, with Debian's hardening flags), then
# `cmake --install` into a fresh prefix and `cpack -G DEB` in the build folder, each of which
# must work with nothing more built. Then checks the package as Debian would: lintian, pedantic,
# reports nothing (but one tag, below), and the packaged program holds no path of the tree it was
# built from.
#   debian_package_passes_lintian.sh CMAKE CPACK BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake=$1 cpack=$2 build=$3 source=$4
release=$build/package-release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What ./run.sh builds, as it says it.
targets=$(sed -n 's/^cmake --build --preset release --target //p' "$source/run.sh")
[[ -n $targets ]] || fail "run.sh builds no target this test can name"
rm -rf "$release"
"$cmake" --preset release -S "$source" -B "$release" -DVELMORO_WARNINGS_AS_ERRORS=ON \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configuring failed"; }
# shellcheck disable=SC2086 # the targets are words
"$cmake" --build "$release" --target $targets >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log" >&2; fail "building what run.sh builds failed"; }
"$cmake" --install "$release" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "the install after run.sh's build failed"; }
(cd "$release" && "$cpack" -G DEB -B "$work") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB after run.sh's build failed"; }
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
