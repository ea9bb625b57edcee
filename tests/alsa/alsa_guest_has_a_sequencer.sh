#!/usr/bin/env bash
# The ALSA test guest has a real sequencer: Midi Through and the virtual raw MIDI cards are
# listed, bytes written to a raw MIDI card, as a keyboard's hardware would send them, arrive at
# a sequencer client subscribed to the card's port, and what a client sends to that port is
# read back from the card as a synthesizer's hardware would get it.
#   alsa_guest_has_a_sequencer.sh           (through ctest, fixture alsa_guest)
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
    : "${VELMORO_ALSA_GUEST:?run this through ctest (fixture alsa_guest)}"
    echo "the guest booted in $(cat "$VELMORO_ALSA_STATE/boot-seconds" 2>/dev/null || echo '?') s"
    exec "$VELMORO_ALSA_GUEST" run "$VELMORO_ALSA_STATE" --timeout 60 -- "$0" --inside
fi

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

clients=$(aconnect -l)
grep -q "'Midi Through'" <<<"$clients" || fail "no Midi Through in aconnect -l: $clients"
grep -q "'VirMIDI " <<<"$clients" || fail "no VirMIDI port in aconnect -l: $clients"

# The first virtual raw MIDI card, its first device and the sequencer client standing for it.
card=$(sed -n 's/^ *\([0-9]*\) \[VirMIDI *\].*/\1/p' /proc/asound/cards | head -n 1)
[[ -n $card ]] || fail "no VirMIDI card in /proc/asound/cards: $(cat /proc/asound/cards)"
device=/dev/snd/midiC${card}D0
client="Virtual Raw MIDI $card-0"
grep -q "'$client'" <<<"$clients" || fail "no client '$client' in aconnect -l: $clients"

dump=$(mktemp)
stdbuf -oL aseqdump -p "$client:0" >"$dump" 2>&1 &
dumper=$!
trap 'kill $dumper 2>/dev/null || true; rm -f "$dump"' EXIT
for _ in $(seq 100); do
    grep -q "Waiting for data" "$dump" && break
    sleep 0.05
done
grep -q "Waiting for data" "$dump" || fail "aseqdump did not subscribe: $(cat "$dump")"

# A note on and its release with running status (a note on of velocity 0), then a program
# change, as a keyboard sends them.
printf '\x90\x3c\x64\x3c\x00\xc3\x05' >"$device"
for _ in $(seq 100); do
    grep -q "Program change" "$dump" && break
    sleep 0.05
done
got=$(sed -n 's/^ *[0-9]*:[0-9]* *//p' "$dump" | grep -v "^Waiting" || true)
expected="Note on                 0, note 60, velocity 100
Note off                0, note 60
Program change          3, program 5"
# The sequencer takes a note on of velocity 0 for the note off it stands for.
if [[ $(sed 's/  */ /g' <<<"$got") != "$(sed 's/  */ /g' <<<"$expected")" ]]; then
    fail "from $device the sequencer got:
$got
expected:
$expected"
fi
echo "bytes written to $device arrived from '$client':"
echo "$got"

# Two note ons and a program change sent to the port come out of the card with running status.
song=$(mktemp --suffix=.mid)
printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk\x00\x00\x00\x0f%b' \
    '\x00\x90\x3c\x64\x00\x90\x3e\x64\x00\xc1\x07\x00\xff\x2f\x00' >"$song"
read_back=$(mktemp)
amidi -p "hw:$card,0" -d -t 2 >"$read_back" 2>&1 &
reader=$!
# What the card gives from the moment amidi has it open waits for amidi's read.
holds_device() {
    [[ " $(readlink /proc/$reader/fd/* 2>/dev/null | tr '\n' ' ') " == *" $device "* ]]
}
for _ in $(seq 100); do
    holds_device && break
    sleep 0.05
done
holds_device || fail "amidi did not open $device: $(cat "$read_back")"
aplaymidi -p "$client:0" "$song" || fail "aplaymidi could not send to '$client'"
wait "$reader" || true
bytes=$(tr -d ' \n' <"$read_back")
[[ $bytes == "903C643E64C107" ]] ||
    fail "sent to '$client', $device gave \"$(cat "$read_back")\", not 90 3C 64 3E 64 C1 07"
echo "sent to '$client', read back from $device: 90 3C 64 3E 64 C1 07"
rm -f "$song" "$read_back"
