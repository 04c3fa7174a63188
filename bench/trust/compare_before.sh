#!/usr/bin/env bash
# The port layer's cost now against an older commit, in one run on one
# machine: builds the port-message round trip and the connection bench of
# OLD in a separate worktree and build folder, then runs old and new in turn
# (ROUNDS times each) so both see the same load.
#   bash bench/trust/compare_before.sh OLD_COMMIT [BUILD_DIR] [ROUNDS]
# BUILD_DIR (default build/default) must hold a built bench_mach_roundtrip and
# bench_connection of the current tree.
set -euo pipefail
OLD=${1:?usage: compare_before.sh OLD_COMMIT [BUILD_DIR] [ROUNDS]}
NEW=$(realpath "${2:-build/default}")
ROUNDS=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(git -C "$here" rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'git -C "$repo" worktree remove --force "$work/src" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

for b in mach/bench_mach_roundtrip trust/bench_connection; do
  [ -x "$NEW/bench/$b" ] || { echo "missing $NEW/bench/$b: build the default preset first" >&2; exit 1; }
done
git -C "$repo" worktree add --detach "$work/src" "$OLD" >/dev/null
# The connection bench uses only calls the older port layer had.
cp "$here/connection_bench.cpp" "$work/src/bench/mach/"
cat >>"$work/src/bench/mach/CMakeLists.txt" <<'CMAKE'
add_executable(bench_connection connection_bench.cpp)
target_link_libraries(bench_connection PRIVATE pelko_mach)
CMAKE
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DPELKO_COMPONENTS=platform/clock;platform/runtime;platform/dispatch;platform/mach;bench" >/dev/null
# PELKO_BUILD_LOCK: a lock file the build step holds (machines shared by several builds).
${PELKO_BUILD_LOCK:+flock "$PELKO_BUILD_LOCK"} cmake --build "$work/build" --target bench_mach_roundtrip \
  bench_connection -j2 >/dev/null

run() {  # label build
  "$2/bench/mach/bench_mach_roundtrip" 2>/dev/null | sed "s/^/$1 roundtrip: /"
  local conn
  conn=$(find "$2/bench" -name bench_connection -type f | head -1)
  "$conn" 2>/dev/null | sed "s/^/$1 /"
}
for i in $(seq "$ROUNDS"); do
  run "old $(git -C "$repo" rev-parse --short "$OLD")" "$work/build"
  run "new" "$NEW"
done
