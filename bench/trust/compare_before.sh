#!/usr/bin/env bash
# The port layer's cost now against older commits, in one run on one
# machine: builds the port-message round trip and the connection bench of
# each older commit in a separate worktree and build folder, then runs them
# and the current build in turn (ROUNDS times) so all see the same load.
#   bash bench/trust/compare_before.sh OLD_COMMIT[,OLD_COMMIT...] [BUILD_DIR] [ROUNDS]
# BUILD_DIR (default build/default) must hold a built bench_mach_roundtrip and
# bench_connection of the current tree. PELKO_BUILD_LOCK: a lock file the
# build steps hold (machines shared by several builds).
set -euo pipefail
OLDS=${1:?usage: compare_before.sh OLD_COMMIT[,OLD_COMMIT...] [BUILD_DIR] [ROUNDS]}
NEW=$(realpath "${2:-build/default}")
ROUNDS=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(git -C "$here" rev-parse --show-toplevel)
work=$(mktemp -d)
cleanup() {
  for src in "$work"/src-*; do [ -d "$src" ] && git -C "$repo" worktree remove --force "$src" >/dev/null 2>&1; done
  rm -rf "$work"
}
trap cleanup EXIT

for b in mach/bench_mach_roundtrip trust/bench_connection; do
  [ -x "$NEW/bench/$b" ] || { echo "missing $NEW/bench/$b: build the default preset first" >&2; exit 1; }
done
builds=()
for old in ${OLDS//,/ }; do
  short=$(git -C "$repo" rev-parse --short "$old")
  src="$work/src-$short"
  git -C "$repo" worktree add --detach "$src" "$old" >/dev/null 2>&1
  # The connection bench uses only calls the older port layer had.
  cp "$here/connection_bench.cpp" "$src/bench/mach/"
  printf 'add_executable(bench_connection connection_bench.cpp)\ntarget_link_libraries(bench_connection PRIVATE pelko_mach)\n' \
    >>"$src/bench/mach/CMakeLists.txt"
  cmake -S "$src" -B "$work/build-$short" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DPELKO_COMPONENTS=platform/clock;platform/runtime;platform/dispatch;platform/mach;bench" >/dev/null
  ${PELKO_BUILD_LOCK:+flock "$PELKO_BUILD_LOCK"} cmake --build "$work/build-$short" \
    --target bench_mach_roundtrip bench_connection -j2 >/dev/null
  builds+=("$short=$work/build-$short")
done
builds+=("now=$NEW")

for i in $(seq "$ROUNDS"); do
  for entry in "${builds[@]}"; do
    label=${entry%%=*}
    dir=${entry#*=}
    "$dir/bench/mach/bench_mach_roundtrip" 2>/dev/null | grep -E "median" | sed "s/^/$label roundtrip: /"
    conn=$(find "$dir/bench" -name bench_connection -type f | head -1)
    "$conn" 2>/dev/null | sed "s/^/$label /"
  done
done
