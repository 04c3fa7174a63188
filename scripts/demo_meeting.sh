# The demo's meeting, on loopback: a LiveKit server, pelko-meeting granting
# access to its room, and one participant (headless Chromium's fake camera and
# microphone through LiveKit's JavaScript client). Source this file before
# HOME changes (it finds LiveKit's server where scripts/deps.sh put it), then:
#
#   demo_meeting_start WORK BUILD   starts all three; on failure returns 1 with
#                                   the reason in DEMO_MEETING_ERROR
#   demo_meeting_studio_lines SCENE X Y W H
#                                   prints Studio's script lines that create
#                                   the player "meeting", place it, start
#                                   meetrelay, join and select the participant
#   demo_meeting_studio SEND SCENE X Y W H
#                                   the same lines, each handed to the function
#                                   SEND with the start of Studio's answer:
#                                   SEND "<command>" "<answer>"
#   demo_meeting_relay WORK BUILD   for OBS Studio, which has the meeting player
#                                   but no meetrelay child: starts meetrelay as
#                                   the demo's child, joins and selects the
#                                   participant the way Studio does; sets
#                                   DEMO_MEETING_WHEP (the player's address)
#   demo_meeting_stop               ends what demo_meeting_start started
#
# After a start: DEMO_MEETING_LINK (the meeting link), DEMO_MEETING_API (the
# meeting server for meetrelay's PELKO_API_URL), DEMO_MEETING_PARTICIPANT.

demo_meeting_livekit_dir="${PELKO_LIVEKIT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pelko/livekit}"
demo_meeting_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
demo_meeting_pids=()
DEMO_MEETING_PARTICIPANT="participant"
DEMO_MEETING_ERROR=""

demo_meeting_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

demo_meeting_start() {
  local work="$1" build="$2" dir="$1/meeting"
  local server="$demo_meeting_livekit_dir/server"
  local client
  client="$(ls "$demo_meeting_livekit_dir"/livekit-client-*.umd.js 2>/dev/null | head -n 1)"
  if [[ ! -x "$server" ]]; then
    DEMO_MEETING_ERROR="no LiveKit server at $server (scripts/deps.sh installs it)"
    return 1
  fi
  if [[ -z "$client" ]]; then
    DEMO_MEETING_ERROR="no livekit-client in $demo_meeting_livekit_dir (scripts/deps.sh installs it)"
    return 1
  fi
  if [[ ! -x "$build/hosts/meeting/pelko-meeting" ]]; then
    DEMO_MEETING_ERROR="$build/hosts/meeting/pelko-meeting is missing"
    return 1
  fi
  mkdir -p -m 700 "$dir"
  # A key pair of this run only.
  local key secret lk_port rtc_port
  key="APIdemo$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
  secret="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
  lk_port="$(demo_meeting_free_port)"
  rtc_port="$(demo_meeting_free_port)"
  (
    umask 077
    cat >"$dir/livekit.yaml" <<EOF
port: $lk_port
bind_addresses: ["127.0.0.1"]
rtc:
  udp_port: $rtc_port
  tcp_port: 0
  node_ip: 127.0.0.1
  use_external_ip: false
  enable_loopback_candidate: true
  interfaces:
    includes: ["lo"]
keys:
  $key: $secret
logging:
  level: info
EOF
  )
  "$server" --config "$dir/livekit.yaml" >"$dir/livekit.log" 2>&1 &
  demo_meeting_pids+=($!)
  local ok=0
  for _ in $(seq 100); do
    if curl -fs "http://127.0.0.1:$lk_port/" >/dev/null 2>&1; then ok=1; break; fi
    sleep 0.1
  done
  if ((!ok)); then
    DEMO_MEETING_ERROR="the LiveKit server did not answer (log: $dir/livekit.log)"
    return 1
  fi

  LIVEKIT_API_KEY="$key" LIVEKIT_API_SECRET="$secret" "$build/hosts/meeting/pelko-meeting" \
    --livekit "ws://127.0.0.1:$lk_port" --room demo-review --code demo-review \
    --page "$demo_meeting_root/tests/meetrelay_room/publisher.html" --client "$client" \
    >"$dir/meeting.out" 2>"$dir/meeting.log" &
  demo_meeting_pids+=($!)
  DEMO_MEETING_LINK=""
  for _ in $(seq 100); do
    DEMO_MEETING_LINK="$(sed -n 's/^meeting //p' "$dir/meeting.out" 2>/dev/null | head -n 1)"
    [[ -n "$DEMO_MEETING_LINK" ]] && break
    sleep 0.1
  done
  if [[ -z "$DEMO_MEETING_LINK" ]]; then
    DEMO_MEETING_ERROR="pelko-meeting did not start (log: $dir/meeting.log)"
    return 1
  fi
  DEMO_MEETING_API="${DEMO_MEETING_LINK%%/meet/*}"

  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$dir/chromium" --use-fake-device-for-media-stream --use-fake-ui-for-media-stream \
    --allow-loopback-in-peer-connection --autoplay-policy=no-user-gesture-required \
    --disable-features=WebRtcHideLocalIpsWithMdns \
    "$DEMO_MEETING_API/publish?identity=$DEMO_MEETING_PARTICIPANT&name=Participant" >"$dir/chromium.log" 2>&1 &
  demo_meeting_pids+=($!)
  local state=""
  for _ in $(seq 300); do
    state="$(curl -fs "$DEMO_MEETING_API/report?id=$DEMO_MEETING_PARTICIPANT" 2>/dev/null || true)"
    [[ "$state" == *'"phase":"published"'* || "$state" == *'"phase":"error"'* ]] && break
    sleep 0.1
  done
  if [[ "$state" != *'"phase":"published"'* ]]; then
    DEMO_MEETING_ERROR="the participant did not publish (${state:-no report}; log: $dir/chromium.log)"
    return 1
  fi
  return 0
}

# Studio's commands and the start of each answer, separated by a tab.
demo_meeting_studio_pairs() {
  local scene="$1" x="$2" y="$3" w="$4" h="$5"
  printf '%s\t%s\n' \
    "create meeting whep_player" "created" \
    "place $scene meeting $x $y $w $h" "placed" \
    "meeting start api=$DEMO_MEETING_API" "meeting started" \
    "meeting join {\"link\":\"$DEMO_MEETING_LINK\",\"name\":\"Pelko Demo\"}" "meeting join sent" \
    "meeting wait participants 20000" "waited" \
    "participants" "participants " \
    "meeting select $DEMO_MEETING_PARTICIPANT" "meeting select" \
    "meeting wait selected 20000" "waited"
}

demo_meeting_studio_lines() {
  demo_meeting_studio_pairs "$@" | cut -f1
}

demo_meeting_studio() {
  local send="$1" command answer
  shift
  while IFS=$'\t' read -r command answer; do
    "$send" "$command" "$answer" || return 1
  done < <(demo_meeting_studio_pairs "$@")
}

# Waits until meetrelay's events file has a line matching $2; $1: seconds.
demo_meeting_event() {
  local seconds="$1" pattern="$2" file="$3"
  for _ in $(seq $((seconds * 10))); do
    grep -q -e "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

demo_meeting_relay() {
  local work="$1" build="$2" dir="$1/meeting"
  local relay="$build/bridge/meetrelay" events="$1/meeting/meetrelay.events"
  if [[ ! -x "$relay" ]]; then
    DEMO_MEETING_ERROR="$relay is missing"
    return 1
  fi
  mkfifo "$dir/meetrelay.in"
  PELKO_API_URL="$DEMO_MEETING_API" "$relay" <"$dir/meetrelay.in" >"$events" 2>"$dir/meetrelay.log" &
  demo_meeting_pids+=($!)
  # Its input stays open until the demo ends; closing it ends meetrelay.
  exec 4>"$dir/meetrelay.in"
  if ! demo_meeting_event 10 '"event":"listening"' "$events"; then
    DEMO_MEETING_ERROR="meetrelay did not announce its address (log: $dir/meetrelay.log)"
    return 1
  fi
  DEMO_MEETING_WHEP="$(sed -n 's/.*"whep":"\([^"]*\)".*/\1/p' "$events" | head -n 1)"
  printf '{"op":"join","link":"%s","name":"Pelko Demo"}\n' "$DEMO_MEETING_LINK" >&4
  if ! demo_meeting_event 20 "\"event\":\"participants\".*\"identity\":\"$DEMO_MEETING_PARTICIPANT\"" "$events"; then
    DEMO_MEETING_ERROR="meetrelay did not list the participant (log: $dir/meetrelay.log)"
    return 1
  fi
  printf '{"op":"select","identity":"%s"}\n' "$DEMO_MEETING_PARTICIPANT" >&4
  if ! demo_meeting_event 20 '"event":"selected"' "$events"; then
    DEMO_MEETING_ERROR="meetrelay did not select the participant (log: $dir/meetrelay.log)"
    return 1
  fi
  return 0
}

demo_meeting_stop() {
  local pid
  for pid in "${demo_meeting_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${demo_meeting_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  demo_meeting_pids=()
}
