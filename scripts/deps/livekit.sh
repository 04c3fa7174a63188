#!/usr/bin/env bash
# A LiveKit server and LiveKit's JavaScript client for meetrelay's system
# tests, kept in a cache folder so that a fresh clone does not build them again.
# Quick when both are present; without Go or npm the tests that need them skip.
set -euo pipefail
dir="${PELKO_LIVEKIT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pelko/livekit}"
server_version=v1.13.5
client_version=2.25.0
client_integrity='sha512-QrXeBqrTCPujCu7uMmT9DXOIYTCGz0Ig90EGJx4B05fhQX3BLZJzAbEpRqvFwhQZyQV5uf2KeYsjeVo6as1kZw=='
mkdir -p "$dir"
PATH="$PATH:/usr/local/go/bin"

if [[ -x "$dir/server" && "$(cat "$dir/server.version" 2>/dev/null)" == "$server_version" ]]; then
  echo "deps: LiveKit server $server_version present"
elif command -v go >/dev/null; then
  echo "deps: building LiveKit server $server_version (a few minutes)"
  # Go checks the module against the public checksum database.
  GOBIN="$dir" go install "github.com/livekit/livekit-server/cmd/server@$server_version"
  echo "$server_version" >"$dir/server.version"
else
  echo "deps: no Go; the LiveKit server is not installed and its tests skip"
fi

# A participant publishing pre-encoded H.265 (no browser here can), built
# from the tests' own source with LiveKit's Go SDK; rebuilt when it changes.
publisher_src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/meetrelay_room/h265_publisher" && pwd)"
publisher_stamp="$(cat "$publisher_src"/go.mod "$publisher_src"/go.sum "$publisher_src"/*.go | sha256sum | cut -c1-16)"
if [[ -x "$dir/h265-publisher" && "$(cat "$dir/h265-publisher.version" 2>/dev/null)" == "$publisher_stamp" ]]; then
  echo "deps: H.265 publisher present"
elif command -v go >/dev/null; then
  echo "deps: building the H.265 publisher (about two minutes)"
  if (cd "$publisher_src" && go build -o "$dir/h265-publisher" .); then
    echo "$publisher_stamp" >"$dir/h265-publisher.version"
  else
    echo "deps: the H.265 publisher did not build; its test skips"
  fi
else
  echo "deps: no Go; the H.265 publisher is not built and its test skips"
fi

client="$dir/livekit-client-$client_version.umd.js"
if [[ -s "$client" ]]; then
  echo "deps: livekit-client $client_version present"
elif command -v npm >/dev/null; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "livekit-client@$client_version" >/dev/null)
  tarball="$tmp/livekit-client-$client_version.tgz"
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [[ "$got" != "$client_integrity" ]]; then
    echo "deps: livekit-client $client_version does not match its pinned checksum" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$tmp" package/dist/livekit-client.umd.js
  mv "$tmp/package/dist/livekit-client.umd.js" "$client"
  echo "deps: livekit-client $client_version installed"
else
  echo "deps: no npm; livekit-client is not installed and its tests skip"
fi
