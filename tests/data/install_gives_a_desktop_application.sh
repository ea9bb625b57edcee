#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks that it is a complete desktop application:
# program (with its synthesizer's plug-in), menu entry, icons, AppStream description and manual
# in their standard places, the entries pointing at each other, and both description files
# accepted by the standard tools.
#   install_gives_a_desktop_application.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1 build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

id=org.example.velmoro
desktop=$prefix/share/applications/$id.desktop
metainfo=$prefix/share/metainfo/$id.metainfo.xml
for file in bin/velmoro share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
            share/icons/hicolor/16x16/apps/velmoro.png share/icons/hicolor/scalable/apps/velmoro.svg \
            share/doc/velmoro/manual.html; do
    [[ -f $prefix/$file ]] || fail "not installed: $file"
done
[[ -x $prefix/bin/velmoro ]] || fail "bin/velmoro is not executable"
# The synthesizer's plug-in sits where the program looks for it: in the build, beside app/velmoro;
# installed, in the same place relative to bin/velmoro.
built_plugin=$(find "$build" -name velmoro-fluidsynth.so -path '*/velmoro/*' -print -quit)
[[ -n $built_plugin ]] || fail "the build has no synthesizer plug-in"
plugin=$(realpath --relative-to="$build/app" "$built_plugin")
[[ -f $prefix/bin/$plugin ]] || fail "the synthesizer's plug-in is not installed as bin/$plugin"

desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli rejects $metainfo"
appstreamcli validate-tree --no-net --strict "$prefix" || fail "appstreamcli rejects the installed tree"

# The menu entry starts the installed program and names the installed icon.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[[ -x $prefix/bin/${exec_line%% *} ]] || fail "Exec=$exec_line is not an installed program"
icon=$(sed -n 's/^Icon=//p' "$desktop")
png=$prefix/share/icons/hicolor/16x16/apps/$icon.png
[[ -f $png ]] || fail "Icon=$icon has no 16x16 PNG"
[[ -f $prefix/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "Icon=$icon has no SVG"
file -b "$png" | grep -q '^PNG image data, 16 x 16,' || fail "icon is $(file -b "$png")"
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" || fail "icon SVG is no SVG"

# The AppStream entry launches this menu entry and provides this program.
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "metainfo does not launch $id.desktop"
grep -q "<binary>${exec_line%% *}</binary>" "$metainfo" || fail "metainfo does not provide the binary"

# The manual is the program's own page, where the program looks for it.
grep -q '<title>Velmoro' "$prefix/share/doc/velmoro/manual.html" || fail "manual has no Velmoro title"
echo "installed and valid in $prefix"
