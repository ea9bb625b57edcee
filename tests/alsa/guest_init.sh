#!/bin/bash
# The first process of the ALSA test guest (alsa_guest.sh), on the machine's root shared
# read-only: loads the sound modules, starts the X server and the window manager, then runs the
# jobs the host puts into the share, one at a time, until the host asks it to stop.
#   guest_init.sh SHARE
share=$1
jobs=$share/jobs
log=$share/guest.log
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root
exec >>"$log" 2>&1 </dev/null
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

power_off() {
    sync
    echo o >/proc/sysrq-trigger
    sleep 30
}

# What could not be set up goes into the ready file, which the host then shows.
not_ready() {
    echo "$*" | tee -a "$share/ready.new"
    mv "$share/ready.new" "$share/ready"
    while [[ ! -f $share/stop ]]; do
        sleep 0.2
    done
    power_off
}

echo "guest: up after $(cut -d' ' -f1 /proc/uptime) s, kernel $(uname -r)"
mkdir -p /dev/pts /dev/shm
mount -t devpts -o mode=0620,ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mkdir -p /run/user/0 /tmp/.X11-unix
chmod 700 /run/user/0
chmod 1777 /tmp/.X11-unix
hostname velmoro-alsa-guest

# The virtual MIDI card first, so that it is card 0 (/dev/snd/midiC0D0...), then the loopback.
for module in snd-seq snd-seq-dummy snd-virmidi snd-aloop; do
    modprobe "$module" || not_ready "modprobe $module failed"
done
for _ in $(seq 100); do
    [[ -e /dev/snd/seq ]] && break
    sleep 0.05
done
[[ -e /dev/snd/seq ]] || not_ready "no /dev/snd/seq after loading snd-seq"

# A bare ALSA system plays on its sound card: here the loopback's playback side is the default
# device, and what plays there is recorded from its capture side (hw:Loopback,1,0).
cat >/root/.asoundrc <<'ASOUND'
pcm.!default {
    type plug
    slave.pcm "hw:Loopback,0,0"
}
ctl.!default {
    type hw
    card Loopback
}
ASOUND

export DISPLAY=:0 XDG_RUNTIME_DIR=/run/user/0
Xvfb :0 -screen 0 1280x800x24 -nolisten tcp -noreset >/tmp/xvfb.log 2>&1 &
for _ in $(seq 300); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
done
xdpyinfo >/dev/null 2>&1 || not_ready "Xvfb did not start: $(cat /tmp/xvfb.log)"
openbox --sm-disable --config-file "$here/../e2e/openbox-rc.xml" >/tmp/openbox.log 2>&1 &
for _ in $(seq 300); do
    xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_FRAME_EXTENTS && break
    sleep 0.1
done
xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_FRAME_EXTENTS ||
    not_ready "openbox did not start: $(cat /tmp/openbox.log)"

echo "guest: ready after $(cut -d' ' -f1 /proc/uptime) s"
: >"$share/ready"

run_job() {
    local job=$1 argv=() env=() timeout cwd rc
    mapfile -d '' argv <"$job/argv"
    # The part of the caller's environment that alsa_guest.sh passes on.
    mapfile -d '' env <"$job/env"
    timeout=$(cat "$job/timeout")
    cwd=$(cat "$job/cwd")
    [[ -d $cwd ]] || cwd=/tmp
    # timeout runs the command in a process group of its own and ends the whole group, on its
    # time and when the host gives up on the job (a cancel file: its caller was stopped).
    (
        cd "$cwd" || exit 125
        exec env -i QT_QPA_PLATFORM=xcb "${env[@]}" HOME=/root DISPLAY=:0 \
            XDG_RUNTIME_DIR=/run/user/0 timeout -k 5 "$timeout" "${argv[@]}"
    ) </dev/null >"$job/stdout" 2>"$job/stderr" &
    local pid=$! watcher
    (
        while [[ ! -e $job/cancel ]]; do
            sleep 0.2
        done
        kill -TERM "$pid"
    ) &
    watcher=$!
    wait "$pid"
    rc=$?
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    echo "guest: job $(basename "$job") ended with $rc"
    echo "$rc" >"$job/rc.new"
    mv "$job/rc.new" "$job/rc"
}

while [[ ! -f $share/stop ]]; do
    for job in "$jobs"/*; do
        [[ -d $job && $job != *.new && ! -e $job/rc ]] || continue
        echo "guest: job $(basename "$job"): $(tr '\0' ' ' <"$job/argv")"
        run_job "$job"
    done
    sleep 0.05
done
echo "guest: powering off"
power_off
