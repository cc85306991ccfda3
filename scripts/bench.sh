#!/usr/bin/env bash
# Builds a Release sharetgt with the benchmarks into build-bench/ and runs the
# end-to-end benchmark on loopback: iperf3 ceiling, cached and cold reads,
# many clients, writes, idle-session cost, micro benchmarks.
#   scripts/bench.sh            full run (about 25-35 minutes on 2 cores)
#   scripts/bench.sh --quick    short rounds and fewer cases (under 5 minutes)
#   scripts/bench.sh --only fig1,fig3 ...   (parts: ceiling fig1 fig2 fig3 fig4 fig5 micro)
# Results: bench/results/<UTC date>/results.json and results.md (or $BENCH_OUT).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
JOBS=${JOBS:-2}
for tool in iperf3 iscsi-ls python3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_GUI=OFF -DQV_BUILD_BENCH=ON \
  -DQV_BUILD_TESTS=OFF >/dev/null
targets=(sharetgt qvload qvsrcbind)
ninja -C "$BUILD_DIR" -t targets all 2>/dev/null | grep -q '^qvmicro:' && targets+=(qvmicro)
cmake --build "$BUILD_DIR" --target "${targets[@]}" -j"$JOBS"
OUT=${BENCH_OUT:-bench/results/$(date -u +%Y%m%dT%H%M%SZ)}
exec python3 bench/run_bench.py --build "$BUILD_DIR" --out "$OUT" "$@"
