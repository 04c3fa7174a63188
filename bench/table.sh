#!/usr/bin/env bash
# The picture road's figures in one table. Every ratio is taken against memcpy
# or a socketpair measured in the same run of the same program, so the noise of
# a shared virtual machine mostly cancels; absolute times are printed beside.
#   bash bench/table.sh [BUILD_DIR]        (default: build/default, built)
set -euo pipefail
B=${1:-build/default}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

need() { [ -x "$B/bench/$1" ] || { echo "missing $B/bench/$1: build the default preset first" >&2; exit 1; }; }
for b in mach/bench_mach_roundtrip receiver/bench_receiver_upload resolve/resolve_tap_bench accel/accel_bench \
  receiver/bench_receiver_latency gpu/gpu_tap_bench receiver/bench_receiver_doorbell transmit/transmit_sound_bench \
  transmit/transmit_studio_bench; do
  need "$b"
done

echo "running (about six minutes) ..." >&2
# Their own diagnostics (the effect's log, Studio's) go to one file per program.
"$B/bench/mach/bench_mach_roundtrip" >"$out/mach" 2>"$out/mach.log"
"$B/bench/receiver/bench_receiver_upload" 20 >"$out/upload" 2>"$out/upload.log"
"$B/bench/resolve/resolve_tap_bench" 100 >"$out/tap" 2>"$out/tap.log"
"$B/bench/accel/accel_bench" 9 >"$out/accel" 2>"$out/accel.log"
"$B/bench/receiver/bench_receiver_latency" 6 >"$out/latency" 2>"$out/latency.log"
"$B/bench/gpu/gpu_tap_bench" 10 >"$out/gpu" 2>"$out/gpu.log"
"$B/bench/receiver/bench_receiver_doorbell" 5 >"$out/doorbell" 2>"$out/doorbell.log"
"$B/bench/transmit/transmit_sound_bench" 20 >"$out/sound" 2>"$out/sound.log"
"$B/bench/transmit/transmit_studio_bench" 8 >"$out/studio" 2>"$out/studio.log" || true

row() { printf '| %s | %s |\n' "$1" "$2"; }
echo "| step | measured |"
echo "|---|---|"

row "port message, one port + 56 bytes, round trip between two processes" "$(awk '
  /socketpair, 56 bytes/ {s=$5} /mach message/ {m=$9} /ratio mach/ {p=$8; r=$NF; sub(/[)]/, "", r)}
  /rounds under 2x/ {u=$4 " of " $6; sub(/;/, "", u)}
  END {printf "%.1f us median = %.2fx socketpair (%.1f us; median of round ratios, %s rounds <= 2x); p99 %.1fx", m, r, s, u, p}' "$out/mach")"

for size in 1920x1080 3840x2160; do
  for fmt in BGRA l10r; do
    row "Studio texture from a surface, $size '$fmt'" "$(sed -n -E \
      "s/^$fmt +$size +rebind +([0-9]+) us \( *([0-9.]+) x memcpy\).* memcpy +([0-9]+) us$/\1 us = \2x memcpy (memcpy \3 us)/p" \
      "$out/upload")"
  done
done

awk '/^[0-9]+x[0-9]+/ {printf "| pelkoResolve CPU pass-through + conversion, %s | %.2fx memcpy of the source on all cores, %.2fx on one (memcpy %s us) |\n", $1, $6, $4, $2}' "$out/tap"

awk '/best kernel/ {best=$4; sub(",", "", best)} /^[0-9]+x[0-9]+ +memcpy/ {size=$1}
  $1 == best {printf "| conversion kernels float -> 8888 / 2101010, %s (%s) | %.2fx / %.2fx memcpy |\n", size, best, $6, $13}' "$out/accel"

awk '/ at 60\/s for / {what=$1 " " $2}
  /: no figures, / {sub(/.*: no figures, /, ""); printf "| PostVideo -> drawn, %s at 60/s | no figures: %s |\n", what, $0}
  /arrived/ {shown=$8; gsub(",", "", shown)}
  /latency sent->shown/ {avg=$4; max=$10}
  /latency send returned->drawn/ {n=$5; sub(/[(]/, "", n); p50=$(NF-7); p99=$(NF-4)
    printf "| PostVideo -> drawn, %s at 60/s | median %s ms, p99 %s ms (%s stamped pictures); module avg %s ms, max %s ms; shown %s/s |\n", what, p50, p99, n, avg, max, shown}' \
  "$out/latency"

awk -F' *[|] *' '/^[0-9]+x[0-9]+ / {split($1, m, " +"); split($2, r, " +"); split($3, g, " +")
    printf "| pelkoResolve GPU tap (OpenCL device), %s | render thread %s us = %s of a 60 fps frame (quickest %s us); commit -> done %s us = %sx memcpy (%s us); whole GPU branch %sx the CPU branch |\n", m[1], r[1], r[3], r[4], g[1], g[2], m[2], $7}' "$out/gpu"

awk '/listener thread per doorbell/ {printf "| sound doorbell of 1024 stereo frames, Studio listener thread | %s us = %s memcpy of the same bytes |\n", $5, substr($7, 2)}' \
  "$out/doorbell"
awk '/ring write -> Studio/ {printf "| sound ring write -> Studio output, 60 pictures/s + 48 kHz | median %s ms, p99 %s ms", $9, $12}
  /PushVideo -> Studio/ {printf " (pictures: median %s ms)", $8}
  /^  drift over/ {printf "; picture-to-sound drift %s ms over %s s |\n", $5, $3}' "$out/sound"

# premiere-host's two modes: Premiere Pro sends 'BGra' floats as 'l10r',
# After Effects 'bgra' as 'BGRA'.
awk 'BEGIN {fmt["premiere"] = "'"'BGra' -> 'l10r'"'"; fmt["aftereffects"] = "'"'bgra' -> 'BGRA'"'"}
  $1 in fmt && $2 ~ /^[0-9]+x[0-9]+$/ {
    printf "| pelkoTransmit -> Studio, %s, %s at 60/s | pushes %s/s, shown %s/s, replaced %s/s, sender drops %s; PushVideo -> drawn median %s ms, p99 %s ms |\n", fmt[$1], $2, $3, $6, $7, $8, $9, $10}
  /^memory at / {size=$3; sub(":", "", size); gbs=$9}
  /the copies move/ {printf "| picture copies against memory bandwidth, %s, %s | %s MB per picture at %s GB/s (memcpy on every CPU, same run) = %s ms, %s of a frame: at most %s pictures/s |\n", fmt[$1], size, $5, gbs, $9, $12, $18}' \
  "$out/studio"

# meetrelay in a real LiveKit room; the program skips itself without root,
# the LiveKit server or Chromium, and prints its own rows.
if [ -x "$B/bench/bridge/meetrelay_room_bench" ]; then
  "$B/bench/bridge/meetrelay_room_bench" 8 >"$out/room" 2>"$out/room.log" || true
  grep '^| ' "$out/room" || true
fi

echo
echo "raw output:"
for f in mach upload tap accel latency gpu doorbell sound studio; do echo "--- $f"; cat "$out/$f"; done
if [ -f "$out/room" ]; then echo "--- room"; grep -v '^| ' "$out/room"; fi
