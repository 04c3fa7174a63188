#!/usr/bin/env bash
# make demo: a live review session on this machine. Studio (the headless
# stand-in on libobs) shows a 2x2 scene: the Resolve source fed by resolve-host
# through pelkoResolve, the Premiere source fed by premiere-host through
# pelkoTransmit, the meeting player's slot and the wedge. Loopback only.
#
# Settings: DEMO_SECONDS (default 30), DEMO_OUT (default demo-out), BUILD_DIR
# (default build/default), DEMO_SKIP_BUILD=1 to use the build as it is,
# DEMO_STUDIO=obs to show it in Debian's OBS Studio (on the display in DISPLAY)
# with the modules installed as `make install` does, DEMO_MEETING=0 to leave
# the meeting (LiveKit server, pelko-meeting, a Chromium participant) out.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/demo_meeting.sh"  # before HOME changes: it finds LiveKit's server
build="${BUILD_DIR:-$root/build/default}"
out="${DEMO_OUT:-$root/demo-out}"
run_seconds="${DEMO_SECONDS:-30}"
rate=25
canvas_w=1280
canvas_h=720

studio_kind="${DEMO_STUDIO:-stand-in}"
meeting_on=0  # set once Studio plays the participant
if [[ "$studio_kind" != stand-in && "$studio_kind" != obs ]]; then
  echo "demo: DEMO_STUDIO must be stand-in or obs" >&2
  exit 2
fi
if ! [[ "$run_seconds" =~ ^[0-9]+$ ]] || ((run_seconds < 3 || run_seconds > 3600)); then
  echo "demo: DEMO_SECONDS must be a whole number from 3 to 3600" >&2
  exit 2
fi

start_ns=$(date +%s%N)
step_name=""
step() {
  step_name="$1"
  local ms=$((($(date +%s%N) - start_ns) / 1000000))
  printf '[%4d.%01ds] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$1"
}
fail() {
  echo "demo: step \"$step_name\" could not start: $1" >&2
  exit 1
}

work=""
pids=()
studio_pid=""
xvfb_pid=""
pulse_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n "$studio_pid" ]] && kill -0 "$studio_pid" 2>/dev/null; then
    # Studio ends cleanly when its script ends; give it a moment, then stop it.
    exec 3>&- 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$studio_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n "$work" ]] && rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT TERM

# ---- set-up ------------------------------------------------------------------
if [[ "${DEMO_SKIP_BUILD:-0}" != 1 ]]; then
  step "dependencies (scripts/deps.sh)"
  flock /tmp/pelko-apt.lock bash "$root/scripts/deps.sh" >/dev/null || fail "scripts/deps.sh failed"
  step "build (default preset)"
  (cd "$root" && cmake --preset default >/dev/null) || fail "cmake --preset default failed"
  (cd "$root" && flock /tmp/pelko-build.lock cmake --build --preset default -j"${JOBS:-2}" >/dev/null) ||
    fail "the build failed (cmake --build --preset default)"
fi

studio_bin="$build/pelko-studio.app/Contents/MacOS/pelko-studio"
stamp_bin="$build/hosts/studio/pelko-stamp-latency"
resolve_bin="$build/resolve-host.app/Contents/MacOS/resolve-host"
premiere_bin="$build/premiere-host.app/Contents/MacOS/premiere-host"
step "checking the build in $build"
for f in "$studio_bin" "$resolve_bin" "$premiere_bin" "$stamp_bin"; do [[ -x "$f" ]] || fail "$f is missing"; done
for d in "$build/ofx-plugins/pelkoResolve.ofx.bundle" "$build/transmit-plugins/pelkoTransmit.bundle" \
  "$build/obs-plugins"; do
  [[ -d "$d" ]] || fail "$d is missing"
done
if [[ "$studio_kind" == obs ]]; then
  [[ -n "${DISPLAY:-}" ]] || fail "DEMO_STUDIO=obs shows OBS Studio's window and needs a display (DISPLAY is unset)"
  command -v obs >/dev/null || fail "OBS Studio is not installed (scripts/deps.sh installs obs-studio)"
fi

rm -rf "$out"
mkdir -p "$out"
work="$(mktemp -d /tmp/pelko-demo.XXXXXX)"
chmod 700 "$work"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home" PELKO_ROOT="$work/root"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

step "installing pelkoTransmit for this session"
mkdir -p "$HOME/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore"
cp -r "$build/transmit-plugins/pelkoTransmit.bundle" \
  "$HOME/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/" || fail "cannot copy pelkoTransmit"
# Both editor plug-ins log their one-second figures (sent, dropped by reason)
# into the plug-in log, which is off unless asked for.
mkdir -p -m 700 "$HOME/.pelko-monitor"
echo '{"logging": {"level": "debug"}}' >"$HOME/.pelko-monitor/pelko-monitor.config"
sender_log="$HOME/.pelko-monitor/logs/transmit.log"

if [[ -z "${DISPLAY:-}" ]]; then
  step "X server (Xvfb)"
  command -v Xvfb >/dev/null || fail "Xvfb is not installed"
  # In a session of its own: Ctrl-C reaches the demo, not the display Studio
  # draws on (Studio would crash without it); the clean-up ends it last.
  setsid Xvfb -displayfd 5 -screen 0 1280x720x24 -nolisten tcp 5>"$work/display" 2>"$out/xvfb.log" &
  xvfb_pid=$!
  pids+=("$xvfb_pid")
  for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
  [[ -s "$work/display" ]] || fail "Xvfb gave no display number (see $out/xvfb.log)"
  export DISPLAY=":$(head -1 "$work/display")"
fi

# The editors' own sound goes to a private sound server, where Studio records
# the Resolve application's share of it.
step "sound server (PulseAudio with a null sink)"
command -v pulseaudio >/dev/null || fail "pulseaudio is not installed"
mkdir -p -m 700 "$work/pulse"
HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" XDG_CONFIG_HOME="$work/pulse" \
  pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --log-target=stderr \
  "--load=module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
  "--load=module-null-sink sink_name=demo rate=48000 format=float32le channels=2" \
  </dev/null >"$out/pulseaudio.log" 2>&1 &
pulse_pid=$!
pids+=("$pulse_pid")
export PULSE_SERVER="unix:$work/pulse/native"
for _ in $(seq 100); do [[ -S "$work/pulse/native" ]] && break; sleep 0.1; done
[[ -S "$work/pulse/native" ]] || fail "pulseaudio did not start (see $out/pulseaudio.log)"

if [[ $(id -u) -ne 0 && -z "${PELKO_ADMIN_RUNNER:-}" ]]; then
  # The OpenFX folder is the demo's own: the installer's administrator step
  # needs no password prompt.
  export PELKO_ADMIN_RUNNER=/usr/bin/env
fi

# ---- Studio ------------------------------------------------------------------
studio_out="$out/studio.log"
half_w=$((canvas_w / 2))
half_h=$((canvas_h / 2))
if [[ "$studio_kind" == obs ]]; then
  step "OBS Studio with pelko-transmit and pelko-wedge installed as make install does"
  cmake --install "$build" --component obs-plugins --prefix "$HOME/.config/obs-studio/plugins" \
    >"$out/install.log" 2>&1 || fail "make install's rule failed (see $out/install.log)"
  obs_port=$((20000 + RANDOM % 20000))
  obs_session() { /usr/bin/python3 "$root/scripts/obs_session.py" "$1" "$obs_port" "${@:2}" 2>>"$out/obs-session.log"; }
  /usr/bin/python3 "$root/scripts/obs_session.py" config "$HOME" "$obs_port"
  QT_QPA_PLATFORM=xcb obs --multi --disable-missing-files-check --verbose </dev/null >"$studio_out" 2>&1 &
  studio_pid=$!
  pids+=("$studio_pid")
  step "2x2 scene: Resolve | Premiere / meeting player | wedge"
  obs_session scene "${canvas_w}x${canvas_h}" >/dev/null || fail "OBS Studio: $(tail -1 "$out/obs-session.log")"
  if [[ "${DEMO_MEETING:-1}" == 1 ]]; then
    # OBS Studio has the meeting player (pelko-meeting-player) but not
    # Studio's meetrelay child: the demo runs meetrelay and selects.
    step "meeting: LiveKit server, pelko-meeting, a participant; meetrelay joins and selects"
    demo_meeting_start "$work" "$build" || { pids+=("${demo_meeting_pids[@]}"); fail "$DEMO_MEETING_ERROR"; }
    demo_meeting_relay "$work" "$build" || { pids+=("${demo_meeting_pids[@]}"); fail "$DEMO_MEETING_ERROR"; }
    pids+=("${demo_meeting_pids[@]}")
    obs_session player 0 "$half_h" "$half_w" "$half_h" <<<"$DEMO_MEETING_WHEP" >/dev/null ||
      fail "OBS Studio: $(tail -1 "$out/obs-session.log")"
    meeting_on=1
  fi
else
  step "Studio with pelko-transmit and pelko-wedge"
  mkfifo "$work/studio.in"
  "$studio_bin" --plugins "$build/obs-plugins" --log-level debug --canvas "${canvas_w}x${canvas_h}" --fps 30 \
    - <"$work/studio.in" >"$studio_out" 2>"$out/studio.err" &
  studio_pid=$!
  pids+=("$studio_pid")
  exec 3>"$work/studio.in"

  # Sends a command and waits for its answer (a line starting with $2).
  studio() {
    local before
    before=$(wc -l <"$studio_out")
    echo "$1" >&3
    local deadline=$(($(date +%s) + ${3:-60}))
    while (($(date +%s) < deadline)); do
      if tail -n +"$((before + 1))" "$studio_out" | grep -q -e "^$2" -e "^error "; then
        tail -n +"$((before + 1))" "$studio_out" | grep -m1 -e "^$2" -e "^error "
        return 0
      fi
      kill -0 "$studio_pid" 2>/dev/null || return 1
      sleep 0.05
    done
    return 1
  }
  must() {
    local answer
    answer=$(studio "$@") || fail "Studio did not answer \"$1\" (see $studio_out)"
    [[ "$answer" == "$2"* ]] || fail "Studio: $answer"
  }

  for _ in $(seq 1200); do
    grep -q '^ready' "$studio_out" 2>/dev/null && break
    kill -0 "$studio_pid" 2>/dev/null || fail "Studio exited (see $out/studio.err)"
    sleep 0.1
  done
  grep -q '^ready' "$studio_out" || fail "Studio did not become ready"

  step "2x2 scene: Resolve | Premiere / meeting player | wedge"
  must "create resolve pelko_resolve_source" "created"
  must "create premiere pelko_premiere_source" "created"
  must "create wedge pelko_wedge_source" "created"
  must "create review scene" "created"
  must "place review resolve 0 0 $half_w $half_h" "placed"
  must "place review premiere $half_w 0 $half_w $half_h" "placed"
  must "place review wedge $half_w $half_h $half_w $half_h" "placed"
  must "air review on" "air"
  # Each editor source's sound level, once a second in Studio's log.
  must "meter resolve" "metered"
  must "meter premiere" "metered"
  if [[ "${DEMO_MEETING:-1}" == 1 ]]; then
    step "meeting: LiveKit server, pelko-meeting, a participant; Studio joins and selects"
    demo_meeting_start "$work" "$build" || { pids+=("${demo_meeting_pids[@]}"); fail "$DEMO_MEETING_ERROR"; }
    pids+=("${demo_meeting_pids[@]}")
    demo_meeting_studio must review 0 "$half_h" "$half_w" "$half_h"
    meeting_on=1
  fi
fi

# pelkoResolve the way a user gets it: the Resolve source's install button
# (Resolve itself is "installed": its application folder exists).
step "installing pelkoResolve through Studio's plug-in installer"
mkdir -p "$PELKO_ROOT/Applications/DaVinci Resolve.app/Contents"
if [[ "$studio_kind" == obs ]]; then
  obs_session click resolve install >/dev/null || fail "OBS Studio: $(tail -1 "$out/obs-session.log")"
  for _ in $(seq 600); do grep -q "resolve plug-in install" "$studio_out" && break; sleep 0.1; done
else
  must "click resolve install" "clicked"
  must "wait-log 60000 resolve plug-in install" "found"
fi
grep -q "resolve plug-in install done" "$studio_out" ||
  fail "$(grep -m1 'resolve plug-in install failed' "$studio_out" || echo 'the plug-in installer gave no outcome')"
[[ -d "$PELKO_ROOT/usr/OFX/Plugins/pelkoResolve.ofx.bundle" ]] || fail "pelkoResolve is not in the OpenFX folder"

# ---- editors -----------------------------------------------------------------
# The hosts play well past the live run and the recordings after it (a loaded
# machine stretches those); they are ended when the demo ends.
play_seconds=$((run_seconds + 90))
step "resolve-host playing a ${half_w}x${half_h} clip at $rate through pelkoResolve"
# Both editors stamp each picture's number into its top left corner and log
# when they handed it over: Studio's trace of the canvas gives each picture's
# latency.
"$resolve_bin" --size "${half_w}x${half_h}" --rate "$rate" --duration "$play_seconds" --no-verify \
  --sound 440 --set transmitAudio=on --stamp --render-log "$out/resolve-handover.log" \
  >"$out/resolve-host.log" 2>&1 &
resolve_pid=$!
pids+=("$resolve_pid")
step "premiere-host playing a sequence with sound at $rate through pelkoTransmit"
"$premiere_bin" --size "${half_w}x${half_h}" --rate "$rate" --frames $((play_seconds * rate)) --linger 0.2 \
  --stamp --push-log "$out/premiere-handover.log" \
  >"$out/premiere-host.log" 2>&1 &
premiere_pid=$!
pids+=("$premiere_pid")

for word in resolve premiere; do
  for _ in $(seq 300); do
    grep -q "'$word' sends" "$studio_out" && break
    kill -0 "$studio_pid" 2>/dev/null || fail "Studio exited (see $out/studio.err)"
    sleep 0.1
  done
  grep -q "'$word' sends" "$studio_out" || fail "no pictures from $word arrived in Studio (see $out/$word-host.log)"
done
step "both editors arrive in Studio"

# ---- live --------------------------------------------------------------------
# Each editor source's sound level once a second: Studio's meter lines in its
# log; in OBS Studio, its own volume meters read over obs-websocket.
level_log="$studio_out"
if [[ "$studio_kind" == obs ]]; then
  level_log="$out/levels.log"
  obs_session meter $((run_seconds + 3)) resolve premiere >"$level_log" &
  pids+=($!)
fi
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
components=(studio resolve premiere pulse)
[[ -n "$xvfb_pid" ]] && components+=(xvfb)
declare -A cpu0
for name in "${components[@]}"; do
  pid_var="${name}_pid"
  cpu0[$name]=$(cpu_ticks "${!pid_var}")
done
live_start=$(date +%s%N)
declare -A mark
declare -A level_mark level_end
for word in resolve premiere; do
  mark[$word]=$(grep -c "pelko-transmit: $word 1s: arrived" "$studio_out" || true)
  level_mark[$word]=$(grep -c "level $word 1s: " "$level_log" || true)
done
meeting_mark=$(grep -c "whep player meeting 1s: " "$studio_out" || true)
sender_mark=$(wc -l <"$sender_log" 2>/dev/null || echo 0)
# Latency per picture: Studio traces the top row of stamp blocks across the
# canvas (Resolve's stamp is the first 16 values, Premiere's starts at its
# quadrant's left edge); the file grows during the run.
trace="$out/trace.txt"
stamp_first=(0 $((half_w / 8)))
if [[ "$studio_kind" != obs ]]; then
  echo "trace $trace $((run_seconds * 1000)) row=4 step=8 count=$((half_w / 8 + 16))" >&3
fi
# Per source, the median and p99 of the pictures drawn in the newest second
# of the trace; nothing while the trace has not grown (a loaded machine hands
# the canvas out late and in bursts).
trace_seen=0
stamp_live() {
  local size
  size=$(stat -c %s "$trace" 2>/dev/null || echo 0)
  ((size > trace_seen)) || return 0
  trace_seen=$size
  tail -c 400000 "$trace" >"$work/trace-tail"
  tail -c 40000 "$out/resolve-handover.log" >"$work/resolve-tail" 2>/dev/null || true
  tail -c 40000 "$out/premiere-handover.log" >"$work/premiere-tail" 2>/dev/null || true
  "$stamp_bin" --last-second "$work/trace-tail" resolve "$work/resolve-tail" "${stamp_first[0]}" \
    premiere "$work/premiere-tail" "${stamp_first[1]}" 2>/dev/null || true
}
step "live for $run_seconds s (figures once a second)"
echo "# t resolve_shown resolve_p50_ms resolve_p99_ms premiere_shown premiere_p50_ms premiere_p99_ms meeting_pictures" \
  >"$out/timeline.dat"
# One line per second: pictures shown, latency per picture (median and 99th
# percentile of the second's pictures), pictures Studio dropped (replaced by
# a newer one, or off air) and sound per source, from Studio's statistics
# lines and the stamps.
for ((s = 1; s <= run_seconds; ++s)); do
  sleep 1
  kill -0 "$studio_pid" 2>/dev/null || fail "Studio exited during the run"
  line="  t=${s}s"
  row="$s"
  stamp_live >"$work/stamps"
  stamps=$(<"$work/stamps")
  for word in resolve premiere; do
    last=$(grep "pelko-transmit: $word 1s: arrived" "$studio_out" | tail -1 || true)
    shown=$(sed -n 's/.*, shown \([0-9]*\),.*/\1/p' <<<"$last")
    dropped=$(awk '{ match($0, /replaced [0-9]+/); r = substr($0, RSTART + 9, RLENGTH - 9)
      match($0, /off air [0-9]+/); o = substr($0, RSTART + 8, RLENGTH - 8); print r + o }' <<<"$last")
    audio=$(sed -n 's/.*audio: doorbells [0-9]*, frames \([0-9]*\),.*/\1/p' <<<"$last")
    level=$(grep "level $word 1s: " "$level_log" | tail -1 | sed -n 's/.* 1s: \([-0-9.]*\) dBFS rms.*/\1/p' || true)
    p50=$(sed -n "s/^$word pictures [0-9]* median \([0-9.]*\) p99 .*/\1/p" <<<"$stamps")
    p99=$(sed -n "s/^$word pictures [0-9]* median [0-9.]* p99 \([0-9.]*\)$/\1/p" <<<"$stamps")
    if [[ -n "$p50" ]]; then latency="${p50%.*}/${p99%.*} ms"; else latency="n/a"; fi
    line+="  $word ${shown:-0}/s latency $latency drops ${dropped:-0} level ${level:-n/a} dBFS |"
    row+=" ${shown:-0} ${p50:-NaN} ${p99:-NaN}"
  done
  if ((meeting_on)); then
    # The meeting player's own line: pictures and sound level of the last second.
    last=$(grep "whep player meeting 1s: " "$studio_out" | tail -1 || true)
    pictures=$(sed -n 's/.* 1s: pictures \([0-9]*\),.*/\1/p' <<<"$last")
    level=$(sed -n 's/.*, level \([-0-9.]*\) dBFS rms.*/\1/p' <<<"$last")
    line+="  meeting ${pictures:-0}/s level ${level:-n/a} dBFS |"
    row+=" ${pictures:-NaN}"
  else
    row+=" NaN"
  fi
  echo "${line% |}"
  echo "$row" >>"$out/timeline.dat"
done
live_ns=$(($(date +%s%N) - live_start))
declare -A live_end
for word in resolve premiere; do
  live_end[$word]=$(grep -c "pelko-transmit: $word 1s: arrived" "$studio_out" || true)
  level_end[$word]=$(grep -c "level $word 1s: " "$level_log" || true)
done
meeting_end=$(grep -c "whep player meeting 1s: " "$studio_out" || true)
sender_end=$(wc -l <"$sender_log" 2>/dev/null || echo 0)
hz=$(getconf CLK_TCK)
declare -A cpu
for name in "${components[@]}"; do
  pid_var="${name}_pid"
  cpu[$name]=$(awk -v a="${cpu0[$name]}" -v b="$(cpu_ticks "${!pid_var}")" -v hz="$hz" -v ns="$live_ns" \
    'BEGIN { printf "%.0f", (b - a) / hz / (ns / 1e9) * 100 }')
done
# Latency per picture over the whole run, once the trace has ended.
: >"$work/latency"
if [[ "$studio_kind" != obs ]]; then
  for _ in $(seq 300); do grep -q "^traced $trace" "$studio_out" && break; sleep 0.1; done
  grep -q "^traced $trace" "$studio_out" || fail "Studio's trace of the canvas did not end (see $studio_out)"
  "$stamp_bin" "$trace" resolve "$out/resolve-handover.log" "${stamp_first[0]}" \
    premiere "$out/premiere-handover.log" "${stamp_first[1]}" >"$work/latency" ||
    fail "pelko-stamp-latency failed on $trace"
fi

# ---- output ------------------------------------------------------------------
# The editors play on for a while after the live run: the canvas with its
# sound into an MP4 through libobs's recording output (kept out of the live
# run, so the figures and CPU shares above do not carry the encoder).
record_seconds=5
step "canvas recording (${record_seconds} s, MP4), picture and sound"
if [[ "$studio_kind" == obs ]]; then
  mkdir -p "$work/recording"
  record_answer=$(obs_session record "$record_seconds" "$work/recording") || record_answer="error $(tail -1 "$out/obs-session.log")"
  recorded=$(sed -n 's/^recorded canvas \(.*\) bytes=.*/\1/p' <<<"$record_answer")
  if [[ -n "$recorded" && -s "$recorded" ]]; then
    mv "$recorded" "$out/canvas.mp4"
    record_answer="recorded canvas $out/canvas.mp4 ${record_answer##* }"
  fi
else
  record_answer=$(studio "record-canvas $out/canvas.mp4 $((record_seconds * 1000))" "recorded canvas" 120) ||
    record_answer="no answer"
fi
[[ "$record_answer" == "recorded canvas"* ]] || fail "the canvas recording: $record_answer"
if [[ "$studio_kind" == obs ]]; then
  obs_session snapshot "$out/canvas.png" >/dev/null || fail "OBS Studio: $(tail -1 "$out/obs-session.log")"
  echo " OBS Studio has no per-source sound recorder; the sources' sound is in canvas.mp4" >"$work/records"
else
  must "snapshot @program $out/canvas.png" "snapshot "
  # A second look a moment later shows what moves.
  sleep 1
  must "snapshot @program $out/canvas-later.png" "snapshot "
# A WAV per source whose sound reaches Studio; the record command waits for
# sound, so sources that sent none this run are only named.
  # Premiere's sound comes through the ring in its statistics; Resolve's is
  # the application's own output, which Studio records from the sound server.
  record_words=(premiere resolve)
  ((meeting_on)) && record_words+=(meeting)
  for word in "${record_words[@]}"; do
    answer=$(studio "record $word $out/$word.wav 2000 wait=3000" "recorded $word" 60) || answer="no answer"
    [[ "$answer" == recorded* ]] || answer="no sound reached Studio: $answer"
    echo " $word: $answer" >>"$work/records"
  done
fi

step "ending the editors and Studio"
if [[ "$studio_kind" == obs ]]; then
  kill -TERM "$studio_pid" 2>/dev/null || true
else
  echo "quit" >&3
  exec 3>&-
fi
for _ in $(seq 300); do kill -0 "$studio_pid" 2>/dev/null || break; sleep 0.1; done
kill -TERM "$resolve_pid" "$premiere_pid" 2>/dev/null || true
wait "$resolve_pid" 2>/dev/null || true
wait "$premiere_pid" 2>/dev/null || true

grep 'pelko-transmit: .* 1s: ' "$studio_out" | sed -e 's/^log: [a-z]*: //' -e 's/^[a-z]*: //' >"$out/statistics.log" || true
cp "$sender_log" "$out/plugin.log" 2>/dev/null || true

# ---- summary -----------------------------------------------------------------
step "plot of the run ($out/figures.png)"
command -v gnuplot >/dev/null || fail "gnuplot is not installed"
meeting_plot=""
((meeting_on)) && meeting_plot=', "" using 1:8 with linespoints title "meeting"'
latency_plot='plot "'"$out"'/timeline.dat" using 1:3 with linespoints lc 1 title "resolve median", "" using 1:4 with lines dt 2 lc 1 title "resolve p99", "" using 1:6 with linespoints lc 2 title "premiere median", "" using 1:7 with lines dt 2 lc 2 title "premiere p99"'
if [[ "$studio_kind" == obs ]]; then
  # No trace of OBS Studio's canvas: an empty panel that says so.
  latency_plot="set xrange [1:$run_seconds]; set yrange [0:100]; set label 1 \"OBS Studio: no canvas trace\" at graph 0.5,0.5 center; plot NaN notitle"
fi
gnuplot >"$out/gnuplot.log" 2>&1 <<EOF || fail "gnuplot failed (see $out/gnuplot.log)"
set terminal pngcairo size 1000,400
set output "$out/figures.png"
set datafile missing "NaN"
set multiplot layout 1,2
set xlabel "seconds"
set key bottom right
set grid
set ylabel "pictures shown per second"
set yrange [0:*]
plot "$out/timeline.dat" using 1:2 with linespoints title "resolve", "" using 1:5 with linespoints title "premiere"$meeting_plot
set ylabel "latency per picture, ms (each second's)"
set key top right
$latency_plot
unset multiplot
EOF

step "summary ($out/summary.md)"
{
  echo "# Pelko demo run"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), ${run_seconds} s live, canvas ${canvas_w}x${canvas_h} at 30 fps,"
  echo "both editors sending ${half_w}x${half_h} at $rate pictures per second."
  echo
  echo "![canvas](canvas.png)"
  echo
  echo "| source | sent /s (median) | delivered /s (median) | shown /s (median) | latency median ms | latency p99 ms | pictures timed | sender drops | replaced | gaps | off air | sound frames /s (median) | sound level dBFS rms (median) |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for word in resolve premiere; do
    timed=$(grep "^$word " "$work/latency" || true)
    # Studio's level meter on the source, over the live run.
    level=$({ grep "level $word 1s: " "$level_log" || true; } | sed -n "$((level_mark[$word] + 1)),${level_end[$word]}p" |
      sed -n 's/.* 1s: \([-0-9.]*\) dBFS rms.*/\1/p' | sort -g | awk '{ v[++n] = $1 } END { print n ? v[int((n + 1) / 2)] : "n/a" }' ||
      true)
    pid_var="${word}_pid"
    # The plug-in's own one-second lines: pictures sent, and dropped by reason.
    sender=$(sed -n "$((sender_mark + 1)),${sender_end}p" "$sender_log" 2>/dev/null | grep "\[${!pid_var}\]: 1s video: " |
      awk '
        function median(a, n,   i, j, t) {
          for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
          return n ? a[int((n + 1) / 2)] : "n/a"
        }
        {
          match($0, /, sent [0-9]+/); sent[++n] = substr($0, RSTART + 7, RLENGTH - 7) + 0
          d = substr($0, index($0, "dropped: ") + 9); d = substr(d, 1, index(d, ";") - 1)
          k = split(d, parts, ", ")
          for (i = 1; i <= k; ++i) { c = parts[i]; sub(/ [0-9]+$/, "", c); v = parts[i]; sub(/.* /, "", v); drops[c] += v; if (!(c in order)) { order[c] = ++m; names[m] = c } }
        }
        END {
          text = ""
          for (i = 1; i <= m; ++i) if (drops[names[i]]) text = text (text == "" ? "" : ", ") names[i] " " drops[names[i]]
          printf "%s|%s\n", median(sent, n), text == "" ? (n ? "none" : "n/a") : text
        }' || true)
    grep "pelko-transmit: $word 1s: arrived" "$studio_out" | sed -n "$((mark[$word] + 1)),${live_end[$word]}p" |
      awk -v word="$word" -v sender="$sender" -v timed="$timed" -v level="$level" '
        function median(a, n,   i, j, t) {
          for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
          return n ? a[int((n + 1) / 2)] : "n/a"
        }
        {
          ++n
          match($0, /arrived [0-9]+/); arr[n] = substr($0, RSTART + 8, RLENGTH - 8) + 0
          match($0, /shown [0-9]+/); shw[n] = substr($0, RSTART + 6, RLENGTH - 6) + 0
          match($0, /replaced [0-9]+/); rep += substr($0, RSTART + 9, RLENGTH - 9)
          match($0, /gaps [0-9]+/); gap += substr($0, RSTART + 5, RLENGTH - 5)
          match($0, /off air [0-9]+/); off += substr($0, RSTART + 8, RLENGTH - 8)
          match($0, /frames [0-9]+/); snd[n] = substr($0, RSTART + 7, RLENGTH - 7) + 0
        }
        END {
          # "<word> pictures N median X p99 Y", or nothing when not measured
          split(timed, t, " ")
          pictures = t[3] != "" ? t[3] : 0
          p50 = pictures > 0 ? t[5] : "n/a"
          p99 = pictures > 0 ? t[7] : "n/a"
          split(sender, sd, "|")
          printf "| %s | %s | %s | %s | %s | %s | %d | %s | %d | %d | %d | %s | %s |\n", word, sd[1] != "" ? sd[1] : "n/a",
            median(arr, n), median(shw, n), p50, p99, pictures, sd[2] != "" ? sd[2] : "n/a", rep, gap, off, median(snd, n),
            level
        }'
  done
  echo
  echo "Both editors play at $rate pictures per second. Sent and the sender's drops by reason come from the"
  echo "plug-ins' one-second lines (plugin.log); the other figures per second from Studio's"
  echo "statistics lines (statistics.log). Latency is per picture, from the editor handing it over (Resolve's"
  echo "render call, Premiere's PushVideo returning) to the canvas tick that drew it: each picture carries its"
  echo "number in its top left corner, Studio traced the canvas (trace.txt), the hosts logged their hand-overs"
  echo "(*-handover.log). Replaced and off air are the pictures Studio dropped, by reason; gaps are late arrivals."
  if [[ "$studio_kind" == obs ]]; then
    echo "OBS Studio has no trace of its canvas, so latency per picture is not measured there."
  fi
  echo
  echo "![pictures per second and latency over the run](figures.png)"
  echo
  echo "| component | CPU % of one core during the live run |"
  echo "|---|---|"
  echo "| $([[ "$studio_kind" == obs ]] && echo "OBS Studio" || echo pelko-studio) | ${cpu[studio]} |"
  echo "| resolve-host | ${cpu[resolve]} |"
  echo "| premiere-host | ${cpu[premiere]} |"
  echo "| pulseaudio (sound server) | ${cpu[pulse]} |"
  [[ -n "$xvfb_pid" ]] && echo "| Xvfb | ${cpu[xvfb]} |"
  echo
  echo "Canvas recording (libobs recording output, H.264 and AAC in MP4, ${record_seconds} s after the live run):"
  echo "[canvas.mp4](canvas.mp4), ${record_answer#recorded canvas }"
  echo
  echo "Sound recorded from the sources (2 s each):"
  echo
  sed 's/^/-/' "$work/records" 2>/dev/null || true
  echo
  if ((!meeting_on)); then
    echo "The meeting player's quadrant (bottom left) is empty (DEMO_MEETING=0)."
  else
    echo "The meeting player (bottom left) plays the participant through meetrelay and its WHEP endpoint."
    if [[ "$studio_kind" == obs ]]; then
      echo "OBS Studio has the player (module pelko-meeting-player) but no meetrelay child: the demo ran meetrelay"
      echo "and selected the participant before the player started, so there are no select times here."
    fi
    echo
    # From the select to the participant's first picture in Studio; meetrelay
    # announces a selection half a second after the last of its tracks arrived.
    announced=$(sed -n 's/.*meeting: selection announced, \([0-9]*\) ms after the select.*/\1/p' "$studio_out" | tail -1)
    first=$(awk '/meeting: selection announced/ { first = "" }
      /whep player meeting: first picture/ && first == "" && match($0, /[0-9]+ ms after/) { first = substr($0, RSTART, RLENGTH - 9) }
      END { print first }' "$studio_out")
    echo "| meeting player | pictures /s (median) | sound frames /s (median) | sound level dBFS rms (median) | select to \"selected\" ms | select to first picture ms |"
    echo "|---|---|---|---|---|---|"
    grep "whep player meeting 1s: " "$studio_out" | sed -n "$((meeting_mark + 1)),${meeting_end}p" |
      awk -v announced="${announced:-n/a}" -v first="${first:-n/a}" '
        function median(a, n,   i, j, t) {
          for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
          return n ? a[int((n + 1) / 2)] : "n/a"
        }
        {
          ++n
          match($0, /pictures [0-9]+/); pic[n] = substr($0, RSTART + 9, RLENGTH - 9) + 0
          match($0, /sound frames [0-9]+/); snd[n] = substr($0, RSTART + 13, RLENGTH - 13) + 0
          match($0, /level [-0-9.]+/); lvl[n] = substr($0, RSTART + 6, RLENGTH - 6) + 0
        }
        END { printf "| participant | %s | %s | %s | %s | %s |\n", median(pic, n), median(snd, n), median(lvl, n), announced, first }'
  fi
} >"$out/summary.md"
sed -n -e '/^| source/,/^$/p' -e '/^| meeting player/,/^$/p' "$out/summary.md"
step "done: $out"
