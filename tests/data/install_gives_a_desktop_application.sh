#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks that it is a complete desktop application:
# program (with its synthesizer's plug-in), menu entry, icons, AppStream description, manuals,
# licence and change log in their standard places, the entries pointing at each other, and the
# description files and the manual page accepted by the standard tools.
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
            share/icons/hicolor/scalable/apps/velmoro.svg share/doc/velmoro/manual.html \
            share/man/man1/velmoro.1.gz share/doc/velmoro/copyright share/doc/velmoro/changelog.gz; do
    [[ -f $prefix/$file ]] || fail "not installed: $file"
done
[[ -x $prefix/bin/velmoro ]] || fail "bin/velmoro is not executable"
# The synthesizer's plug-in sits where the program looks for it: in the build, beside app/velmoro;
# installed, in the same place relative to bin/velmoro.
# (The package test's release build of its own, under the build folder, is another tree.)
built_plugin=$(find "$build" -path "$build/package-release" -prune -o \
    -name velmoro-fluidsynth.so -path '*/velmoro/*' -print -quit)
[[ -n $built_plugin ]] || fail "the build has no synthesizer plug-in"
plugin=$(realpath --relative-to="$build/app" "$built_plugin")
[[ -f $prefix/bin/$plugin ]] || fail "the synthesizer's plug-in is not installed as bin/$plugin"

desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli rejects $metainfo"
appstreamcli validate-tree --no-net --strict "$prefix" || fail "appstreamcli rejects the installed tree"

# The menu entry starts the installed program and names the installed icon.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[[ -x $prefix/bin/${exec_line%% *} ]] || fail "Exec=$exec_line is not an installed program"
# Every size of the icon theme is there and as large as its folder says.
icon=$(sed -n 's/^Icon=//p' "$desktop")
for size in 16 22 24 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x$size/apps/$icon.png
    [[ -f $png ]] || fail "Icon=$icon has no ${size}x$size PNG"
    file -b "$png" | grep -q "^PNG image data, $size x $size," ||
        fail "${size}x$size icon is $(file -b "$png")"
done
svg=$prefix/share/icons/hicolor/scalable/apps/$icon.svg
[[ -f $svg ]] || fail "Icon=$icon has no SVG"
grep -q '<svg' "$svg" || fail "icon SVG is no SVG"

# The AppStream entry launches this menu entry and provides this program.
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "metainfo does not launch $id.desktop"
grep -q "<binary>${exec_line%% *}</binary>" "$metainfo" || fail "metainfo does not provide the binary"

# The manual is the program's own page, where the program looks for it.
grep -q '<title>Velmoro' "$prefix/share/doc/velmoro/manual.html" || fail "manual has no Velmoro title"

# The manual page formats without a warning and names the program.
page=$prefix/share/man/man1/velmoro.1.gz
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
    fail "man -l cannot format $page: $warnings"
[[ -z $warnings ]] || fail "man -l warns about $page: $warnings"
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page")
grep -q '^NAME' <<<"$text" || fail "the manual page has no NAME section"
grep -q 'velmoro - on-screen MIDI keyboard' <<<"$text" || fail "the manual page does not name velmoro"

# The licence and the change log, as the package carries them.
grep -q '^License: Expat' "$prefix/share/doc/velmoro/copyright" || fail "copyright names no licence"
grep -qF 'Permission is hereby granted' "$prefix/share/doc/velmoro/copyright" ||
    fail "copyright lacks the licence text"
zcat "$prefix/share/doc/velmoro/changelog.gz" | head -1 | grep -q '^velmoro (0.1) ' ||
    fail "changelog does not start with the 0.1 entry"
echo "installed and valid in $prefix"
