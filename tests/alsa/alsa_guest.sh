#!/usr/bin/env bash
# A guest kernel with a real ALSA sequencer, for the tests: the machine's own kernel may have no
# ALSA at all. QEMU (TCG: nested KVM is not to be relied on) boots the newest kernel that has
# both /boot/vmlinuz-VERSION and /lib/modules/VERSION, with the machine's root shared read-only
# over 9p and a small busybox initramfs that mounts it. The guest loads snd-seq, snd-seq-dummy
# (Midi Through), snd-virmidi (raw MIDI cards that act as hardware) and snd-aloop (a PCM loopback
# to record sound from), starts Xvfb and Openbox, and then runs the commands it is given.
#
#   alsa_guest.sh start STATE_DIR     boots the guest (anew) and waits until it is ready
#   alsa_guest.sh stop STATE_DIR      powers it off
#   alsa_guest.sh run STATE_DIR [--timeout SECONDS] [--] COMMAND [ARGS...]
#       runs COMMAND in the guest as root, one at a time, and hands back its stdout, stderr and
#       exit status (124 when it ran out of time; default 120 s). It runs in the caller's working
#       folder with the caller's PATH, locale, VELMORO_*, QT_* and sanitizer settings (set others
#       with `env NAME=VALUE COMMAND`), DISPLAY set to the guest's X server (with Openbox),
#       QT_QPA_PLATFORM xcb unless the caller set it, XDG_RUNTIME_DIR and HOME (/root) on the
#       guest's tmpfs, and no audio server.
#   VELMORO_ALSA_GUEST_CPUS=N         boots it with N virtual CPUs (default 2, 1 on one core)
#
# In the guest every path of the machine is where it is here, read-only, except /tmp, /run and
# /root (the guest's own tmpfs) and STATE_DIR/share, which both sides read and write. Its ALSA
# default device is the loopback's playback side (hw:Loopback,0,0); what plays there is recorded
# from its capture side (hw:Loopback,1,0). STATE_DIR keeps the pid, the console log
# (console.log), the guest's log (share/guest.log) and the boot time (boot-seconds).
#
# The guest caches what it has read of the machine's files (emulated, every uncached read costs):
# a file changed after that may be seen as it was, so boot a guest per test run, as the ctest
# fixture does, not across rebuilds. Files the two sides hand each other go into STATE_DIR/share.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../e2e/server_pid.sh"

usage() {
    sed -n '9,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
[[ $# -ge 2 ]] || usage
action=$1
mkdir -p "$2"
state=$(cd "$2" && pwd)
shift 2
share=$state/share
pidfile=$state/qemu.pid
# How long a boot may take: 11 to 30 s here, three minutes on a machine loaded far beyond its
# cores.
boot_timeout=${VELMORO_ALSA_BOOT_TIMEOUT:-300}

# The newest kernel whose image and modules are both installed (Debian's linux-image-amd64).
guest_kernel() {
    local version
    for version in $(ls /lib/modules 2>/dev/null | sort -rV); do
        if [[ -f /boot/vmlinuz-$version && -f /lib/modules/$version/modules.dep ]]; then
            echo "$version"
            return 0
        fi
    done
    return 1
}

# The modules that mounting the root over virtio 9p needs, each after those it depends on.
initramfs_modules() {
    local version=$1 seen=" " order=()
    add() {
        local module=$1 dep
        [[ $seen == *" $module "* ]] && return 0
        seen+="$module "
        for dep in $(modinfo -k "$version" -F depends "$module" | tr ',' ' '); do
            add "$dep"
        done
        order+=("$module")
    }
    for module in virtio_pci 9pnet_virtio 9p; do
        add "$module"
    done
    printf '%s\n' "${order[@]}"
}

# Builds STATE_DIR/initramfs.cpio for the kernel version: busybox, the modules, and an init that
# mounts the shared root and hands over to guest_init.sh there.
build_initramfs() {
    local version=$1 root=$state/initramfs module path
    rm -rf "$root"
    mkdir -p "$root"/{bin,dev,proc,sys,newroot,modules}
    cp /bin/busybox "$root/bin/busybox"
    for module in $(initramfs_modules "$version"); do
        path=$(modinfo -k "$version" -n "$module")
        case "$path" in
        *.ko) cp "$path" "$root/modules/$module.ko" ;;
        *.ko.xz) xz -dc "$path" >"$root/modules/$module.ko" ;;
        *.ko.zst) zstd -qdc "$path" >"$root/modules/$module.ko" ;;
        *.ko.gz) gzip -dc "$path" >"$root/modules/$module.ko" ;;
        *) echo "module $module is not a file: $path" >&2; return 1 ;;
        esac
        echo "$module" >>"$root/modules/order"
    done
    cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules/order); do
    insmod /modules/$module.ko || echo "initramfs: insmod $module failed"
done
for arg in $(cat /proc/cmdline); do
    case "$arg" in
    velmoro.init=*) guest_init=${arg#velmoro.init=} ;;
    velmoro.share=*) share=${arg#velmoro.share=} ;;
    velmoro.keep=*) keep=${arg#velmoro.keep=} ;;
    esac
done
fail() {
    echo "initramfs: $*"
    echo o >/proc/sysrq-trigger
    sleep 10
}
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /newroot ||
    fail "cannot mount the machine's root"
# The guest's /tmp, /run and /root are its own, but a checkout or build folder of the machine's
# that lies under one of them (a clone in /tmp, say) stays visible, read-only, at its own path.
for dir in tmp run root; do
    mkdir -p /host/$dir
    mount -o bind /newroot/$dir /host/$dir
    mount -t tmpfs -o mode=0755 tmpfs /newroot/$dir
done
chmod 1777 /newroot/tmp
for path in $(echo "$keep" | tr ':' ' '); do
    for dir in tmp run root; do
        case "$path" in
        /$dir/*)
            top=${path#/$dir/}
            top=${top%%/*}
            if [ -d "/host/$dir/$top" ] && [ ! -d "/newroot/$dir/$top" ]; then
                mkdir -p "/newroot/$dir/$top"
                mount -o bind "/host/$dir/$top" "/newroot/$dir/$top" ||
                    fail "cannot show /$dir/$top in the guest"
            fi
            ;;
        esac
    done
done
for dir in tmp run root; do
    umount -l /host/$dir
done
# A share under /tmp, /run or /root is made on the guest's own tmpfs.
mkdir -p "/newroot$share" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 share "/newroot$share" ||
    fail "cannot mount the share at $share"
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
exec switch_root /newroot /bin/bash "$guest_init" "$share"
INIT
    chmod +x "$root/init"
    (cd "$root" && find . | cpio -o -H newc --quiet) >"$state/initramfs.cpio"
    echo "$version" >"$state/initramfs.version"
}

guest_running() {
    server_running "$pidfile"
}

start() {
    # A guest left running (by a test run that was killed) may hold files of an older build in
    # its cache: a new one is booted.
    stop_guest
    local missing=() tool version
    for tool in qemu-system-x86_64 modinfo cpio; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    [[ -x /bin/busybox ]] || missing+=(busybox-static)
    if [[ ${#missing[@]} -gt 0 ]]; then
        echo "alsa_guest: cannot boot the guest, missing: ${missing[*]}" \
            "(scripts/install-deps.sh test installs them)" >&2
        return 1
    fi
    if ! version=$(guest_kernel); then
        echo "alsa_guest: no kernel with both /boot/vmlinuz-VERSION and /lib/modules/VERSION" \
            "(scripts/install-deps.sh test installs linux-image-amd64)" >&2
        return 1
    fi
    if [[ ! -r /boot/vmlinuz-$version ]]; then
        echo "alsa_guest: $(id -un) cannot read /boot/vmlinuz-$version" >&2
        return 1
    fi
    if [[ $share =~ [[:space:]] || $here =~ [[:space:]] ]]; then
        echo "alsa_guest: the paths of the state folder and the scripts must have no spaces" >&2
        return 1
    fi
    build_initramfs "$version"
    rm -rf "$share"
    mkdir -p "$share/jobs"
    local cpus=${VELMORO_ALSA_GUEST_CPUS:-2} started
    if [[ ! $cpus =~ ^[1-9][0-9]*$ ]]; then
        echo "alsa_guest: VELMORO_ALSA_GUEST_CPUS takes a whole number of CPUs" >&2
        return 1
    fi
    [[ -z ${VELMORO_ALSA_GUEST_CPUS:-} && $(nproc) -lt 2 ]] && cpus=1
    started=$(date +%s%N)
    # setsid: the guest outlives this script (the fixture's start) and ctest's process group.
    setsid qemu-system-x86_64 \
        -machine q35 -accel tcg,thread=multi -cpu max -smp "$cpus" -m 1536 \
        -nodefaults -no-user-config -display none -nic none -no-reboot \
        -kernel "/boot/vmlinuz-$version" -initrd "$state/initramfs.cpio" \
        -append "console=ttyS0 loglevel=4 panic=-1 velmoro.init=$here/guest_init.sh velmoro.share=$share velmoro.keep=$(cd "$here/../.." && pwd):$state" \
        -serial "file:$state/console.log" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$share,mount_tag=share,security_model=none,multidevs=remap" \
        </dev/null >"$state/qemu.log" 2>&1 &
    echo $! >"$pidfile"
    local deadline=$((SECONDS + boot_timeout))
    while [[ ! -f $share/ready ]]; do
        if ! guest_running; then
            echo "alsa_guest: the guest ended while booting (kernel $version):" >&2
            tail -n 30 "$state/qemu.log" "$state/console.log" "$share/guest.log" >&2 || true
            return 1
        fi
        if [[ $SECONDS -ge $deadline ]]; then
            echo "alsa_guest: the guest was not ready within $boot_timeout s (kernel $version):" >&2
            tail -n 30 "$state/console.log" "$share/guest.log" >&2 || true
            stop_guest
            return 1
        fi
        sleep 0.2
    done
    if grep -q . "$share/ready"; then
        echo "alsa_guest: the guest could not set up ALSA or X:" >&2
        cat "$share/ready" "$share/guest.log" >&2
        stop_guest
        return 1
    fi
    local tenths=$((($(date +%s%N) - started) / 100000000))
    echo "$((tenths / 10)).$((tenths % 10))" >"$state/boot-seconds"
    echo "alsa_guest: kernel $version booted and ready in $(cat "$state/boot-seconds") s" \
        "($cpus virtual CPUs)"
}

stop_guest() {
    guest_running || { rm -f "$pidfile"; return 0; }
    local pid
    pid=$(cat "$pidfile")
    touch "$share/stop" 2>/dev/null || true
    wait_process_gone "$pid" 100 || true
    stop_server "$pidfile"
}

run() {
    local timeout=120
    while [[ $# -gt 0 ]]; do
        case "$1" in
        --timeout) timeout=$2; shift 2 ;;
        --timeout=*) timeout=${1#--timeout=}; shift ;;
        --) shift; break ;;
        *) break ;;
        esac
    done
    [[ $# -gt 0 ]] || usage
    [[ $timeout =~ ^[0-9]+$ ]] || { echo "alsa_guest: --timeout takes whole seconds" >&2; exit 2; }
    if ! guest_running || [[ ! -f $share/ready ]]; then
        echo "alsa_guest: no guest runs in $state (alsa_guest.sh start $state)" >&2
        exit 125
    fi
    # One command at a time: a second caller waits for the first.
    exec 9>"$state/run.lock"
    flock 9
    local job id
    id=$(date +%s%N)-$$
    job=$share/jobs/$id
    mkdir -m 700 "$job.new"
    printf '%s\0' "$@" >"$job.new/argv"
    # The caller's environment is passed on only in part: the host's servers are not in the
    # guest, and what else it holds is no business of the guest's.
    env -0 | grep -zE '^(VELMORO_[A-Z0-9_]*|ASAN_OPTIONS|LSAN_OPTIONS|UBSAN_OPTIONS|QT_[A-Z0-9_]*|LANG|LANGUAGE|LC_[A-Z]*|PATH|TERM|TZ|JACK_NO_START_SERVER|JACK_NO_AUDIO_RESERVATION|PYTHONPATH|PYTHONUNBUFFERED|PIPEWIRE_DLCLOSE)=' >"$job.new/env" || true
    pwd >"$job.new/cwd"
    echo "$timeout" >"$job.new/timeout"
    # The guest takes up a job once it is whole.
    mv "$job.new" "$job"
    # Stopped (by ctest's timeout, Ctrl+C), the caller takes the job back: the guest ends it, so
    # that the next command does not wait for it.
    trap 'give_up "$job" 143' TERM
    trap 'give_up "$job" 130' INT
    trap 'give_up "$job" 129' HUP
    local deadline=$((SECONDS + timeout + 60))
    while [[ ! -f $job/rc ]]; do
        if ! guest_running; then
            echo "alsa_guest: the guest ended while running $*" >&2
            tail -n 20 "$state/console.log" >&2 || true
            exit 125
        fi
        if [[ $SECONDS -ge $deadline ]]; then
            echo "alsa_guest: the guest did not finish $* in $((timeout + 60)) s" >&2
            give_up "$job" 125
        fi
        sleep 0.05
    done
    hand_back "$job" "$(cat "$job/rc")"
}

# Prints what the job wrote and ends with the status given.
hand_back() {
    cat "$1/stdout" 2>/dev/null || true
    cat "$1/stderr" >&2 2>/dev/null || true
    rm -rf "$1"
    exit "$2"
}

# Has the guest end the job (waiting for it a little), then hands back what it wrote.
give_up() {
    local job=$1
    touch "$job/cancel" 2>/dev/null || true
    for _ in $(seq 100); do
        [[ -f $job/rc ]] && break
        sleep 0.1
    done
    hand_back "$job" "$2"
}

case "$action" in
start) start ;;
stop) stop_guest ;;
run) run "$@" ;;
*) usage ;;
esac
