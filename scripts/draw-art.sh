#!/usr/bin/env bash
# Redraws the about box picture and renders the program icon's PNG sizes from its SVG, all into
# ui/help/art/. The same sources and tools give the same bytes, so a rerun changes nothing.
# Needs g++, Qt 6 and rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
art=ui/help/art
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -ra qt <<<"$(pkg-config --cflags --libs Qt6Gui)"
g++ -std=c++20 -fPIC -O1 scripts/art/draw_art.cpp -o "$work/draw_art" "${qt[@]}"
QT_QPA_PLATFORM=offscreen "$work/draw_art" "$art"
# The sizes of the hicolor icon theme; data/CMakeLists.txt installs each one.
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" --format png "$art/velmoro.svg" \
        --output "$art/velmoro-$size.png"
done
