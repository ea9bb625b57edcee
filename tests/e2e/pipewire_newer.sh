#!/usr/bin/env bash
# Fetches the newer PipeWire (with its session manager) as Debian packages from the backports of
# this Debian release and unpacks them into a folder of the build, without installing them: the
# tests run that PipeWire from there beside the system's own.
#   pipewire_newer.sh fetch ROOT     unpacks into ROOT (does nothing when ROOT is complete)
#   pipewire_newer.sh env ROOT       prints the environment that runs programs from ROOT
#   pipewire_newer.sh run ROOT -- COMMAND...   runs COMMAND in that environment
#   pipewire_newer.sh jack ROOT -- COMMAND...  the same with its libjack in front, as its pw-jack
#                                              would do were its library folder not /usr's
#
# apt gets a sources list, package lists and a cache of its own under ROOT.apt, so the system's
# apt sees nothing of it and nothing needs root.
set -euo pipefail
action=$1 root=$2
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
lib="$root/usr/lib/$arch"
packages=(
    libpipewire-0.3-0 libpipewire-0.3-common libpipewire-0.3-modules libspa-0.2-modules
    pipewire pipewire-bin pipewire-pulse pipewire-jack wireplumber libwireplumber-0.5-0
)

print_env() {
    cat <<ENV
PATH=$root/usr/bin:$PATH
LD_LIBRARY_PATH=$lib
PIPEWIRE_MODULE_DIR=$lib/pipewire-0.3
SPA_PLUGIN_DIR=$lib/spa-0.2
SPA_DATA_DIR=$root/usr/share/spa-0.2
PIPEWIRE_CONFIG_DIR=$root/usr/share/pipewire
WIREPLUMBER_MODULE_DIR=$lib/wireplumber-0.5
WIREPLUMBER_DATA_DIR=$root/usr/share/wireplumber
WIREPLUMBER_CONFIG_DIR=$root/usr/share/wireplumber
ENV
}

fetch() {
    [[ -f "$root/.complete" ]] && return 0
    local apt="$root.apt"
    rm -rf "$root" "$apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs" "$root"
    echo "deb http://deb.debian.org/debian $(. /etc/os-release && echo "$VERSION_CODENAME")-backports main" \
        >"$apt/sources.list"
    : >"$apt/status"
    local options=(
        -o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
        -o "Dir::State::Status=$apt/status" -o Debug::NoLocking=1
        -o APT::Sandbox::User="$(id -un)"
    )
    apt-get "${options[@]}" -qq update
    (cd "$apt/debs" && apt-get "${options[@]}" -qq download "${packages[@]}")
    for deb in "$apt/debs"/*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    rm -rf "$apt"
    touch "$root/.complete"
}

case "$action" in
fetch) fetch ;;
env) print_env ;;
run | jack)
    shift 2
    [[ "${1:-}" == -- ]] && shift
    while IFS= read -r line; do
        export "${line?}"
    done < <(print_env)
    if [[ $action == jack ]]; then
        export LD_LIBRARY_PATH="$lib/pipewire-0.3/jack:$LD_LIBRARY_PATH"
    fi
    exec "$@"
    ;;
*) echo "usage: $0 fetch|env|run|jack ROOT" >&2; exit 2 ;;
esac
