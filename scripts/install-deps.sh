#!/usr/bin/env bash
# Installs the Debian packages Velmoro needs, only when some are missing.
#   scripts/install-deps.sh run    what building and running need
#   scripts/install-deps.sh test   that, plus the test bed (Xvfb, JACK, PipeWire, the ALSA guest,
#                                  peer clients, tools)
#   scripts/install-deps.sh bench  the test bed, plus the peers the benchmarks measure against
#                                  (fluidsynth, jack-keyboard, QMidiArp)
#   scripts/install-deps.sh check  what building needs, plus clang-format and clang-tidy (and
#                                  python3, which run-clang-tidy is written in), shellcheck and
#                                  pyflakes (the shell and Python linters)
set -euo pipefail

run_packages=(
    g++ cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools
    librtmidi-dev libjack-jackd2-dev libpipewire-0.3-dev libfluidsynth-dev libasound2-dev libsdl2-dev libpulse-dev
    timgm6mb-soundfont fonts-dejavu-core
    libxcb1-dev
    xdg-utils
)
test_packages=(
    jackd2 xvfb openbox xdotool wmctrl x11-utils python3 python3-rtmidi
    qemu-system-x86 linux-image-amd64 busybox-static cpio kmod alsa-utils
    pipewire pipewire-bin wireplumber pipewire-pulse pipewire-jack pulseaudio-utils dbus
    # The newer PipeWire the tests also run against comes unpacked from backports
    # (tests/e2e/pipewire_newer.sh); its session manager needs Lua.
    liblua5.4-0
    # The large GM font beside timgm6mb: tests name the font they measure, and the suite holds
    # with either one as the system default (installing this one makes it the default).
    fluid-soundfont-gm
    at-spi2-core libglib2.0-bin
    desktop-file-utils appstream dpkg-dev file lintian man-db librsvg2-bin
)
# The benchmarks' peers: FluidSynth's own program (synthesizer), jack-keyboard (start-up),
# QMidiArp (flood, ALSA thru).
bench_packages=(fluidsynth jack-keyboard qmidiarp)
check_packages=(clang-format clang-tidy python3 shellcheck python3-pyflakes)

packages=("${run_packages[@]}")
case "${1:-run}" in
    test) packages+=("${test_packages[@]}") ;;
    bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
    check) packages+=("${check_packages[@]}") ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
