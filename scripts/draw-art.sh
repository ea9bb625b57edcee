#!/usr/bin/env bash
# Redraws the about box picture and the program icon into ui/help/art/.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -fPIC -O1 scripts/art/draw_art.cpp -o "$work/draw_art" $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$work/draw_art" ui/help/art
