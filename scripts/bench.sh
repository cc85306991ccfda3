#!/usr/bin/env bash
# Installs what the benchmark needs (scripts/install-deps.sh, and tgt, the
# reference target), builds a Release sharetgt with the benchmarks into
# build-bench/ and runs the end-to-end benchmark on loopback.
#   scripts/bench.sh            the speed goals, each with its figure and pass
#                               or fail (bench/goals.py; about 25 minutes)
#   scripts/bench.sh --quick    the goals with short rounds and smaller images
#   scripts/bench.sh --goals-only cold,tgt ...
#       (goal parts: cold tgt one storm windows writes)
#   scripts/bench.sh --only session,convert ...   figure parts instead of the goals
#       (parts: ceiling fig1 fig2 session convert fig3 fig4 fig5 micro)
#   scripts/bench.sh --all      the goals and every figure part
#   scripts/bench.sh --before REV ...
#       also builds sharetgt at git revision REV (or takes REV as a ready
#       binary when it is a file) and runs every server part with it and then
#       with this tree's, back to back, the ceiling measured in the same run.
# Results: bench/results/<UTC date>/results.json and results.md (or $BENCH_OUT).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
JOBS=${JOBS:-2}
if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
  if ! command -v tgtd >/dev/null; then
    # tgt only for the benchmark; its package would start a tgtd on port 3260
    # where nothing forbids it, so the install starts no service.
    policy=/usr/sbin/policy-rc.d
    made=0
    if [ ! -e "$policy" ]; then printf '#!/bin/sh
exit 101
' > "$policy"; chmod 755 "$policy"; made=1; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends tgt || true
    [ "$made" = 1 ] && rm -f "$policy"
  fi
fi
command -v tgtd >/dev/null || echo "bench: tgt is missing (run as root to install it); its comparisons are skipped" >&2
for tool in iperf3 iscsi-ls python3 cmake ninja git; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done

args=()
before=""
while [ $# -gt 0 ]; do
  case "$1" in
    --before) before=$2; shift 2 ;;
    --before=*) before=${1#--before=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_GUI=OFF -DQV_BUILD_BENCH=ON \
  -DQV_BUILD_TESTS=OFF >/dev/null
targets=(sharetgt qvload qvsrcbind)
ninja -C "$BUILD_DIR" -t targets all 2>/dev/null | grep -q '^qvmicro:' && targets+=(qvmicro)
cmake --build "$BUILD_DIR" --target "${targets[@]}" -j"$JOBS"

if [ -n "$before" ]; then
  if [ -f "$before" ]; then
    args+=(--before "$before")
  else
    # The other revision's files are exported beside the build (no git
    # worktree) and built the same way (Release, no GUI, no tests).
    commit=$(git rev-parse --verify "$before^{commit}")
    src="$BUILD_DIR-before/src"
    if [ "$(cat "$BUILD_DIR-before/commit" 2>/dev/null)" != "$commit" ]; then
      rm -rf "$src"
      mkdir -p "$src"
      git archive --format=tar "$commit" | tar -x -C "$src"
      echo "$commit" > "$BUILD_DIR-before/commit"
    fi
    cmake -S "$src" -B "$BUILD_DIR-before/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_GUI=OFF \
      -DQV_BUILD_BENCH=OFF -DQV_BUILD_TESTS=OFF >/dev/null
    cmake --build "$BUILD_DIR-before/build" --target sharetgt -j"$JOBS"
    args+=(--before "$BUILD_DIR-before/build/server/sharetgt" --before-commit "$commit")
  fi
fi

OUT=${BENCH_OUT:-bench/results/$(date -u +%Y%m%dT%H%M%SZ)}
exec python3 bench/run_bench.py --build "$BUILD_DIR" --out "$OUT" "${args[@]}"
