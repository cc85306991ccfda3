#!/usr/bin/env bash
# The test suite under sanitizers, each in its own build folder:
#   build-asan  the whole suite (unit, GUI on offscreen Qt, real-peer, robust)
#               under AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan  the multi-client tests (target, service, storage, robust) under
#               ThreadSanitizer; the server those tests start is the TSan build
#
#   bash scripts/sanitize.sh [--asan-only | --tsan-only] [-j N]
#
# Any sanitizer report fails the test that caused it (halt_on_error; UBSan
# does not recover). No suppression covers our own code; tests/robust/
# lsan_system.supp lists the leaks of system libraries (fontconfig, Qt's
# platform plugins) that LeakSanitizer reports at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DO_ASAN=1
DO_TSAN=1
JOBS=2
while [ $# -gt 0 ]; do
  case "$1" in
    --asan-only) DO_TSAN=0; shift ;;
    --tsan-only) DO_ASAN=0; shift ;;
    -j) JOBS=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$JOBS" -gt 2 ] && JOBS=2  # two cores, shared

export QT_QPA_PLATFORM=offscreen
# Sanitized servers are several times slower: time limits in the real-peer
# tests stretch with this.
export QV_TEST_TIME_SCALE=${QV_TEST_TIME_SCALE:-4}
status=0

if [ "$DO_ASAN" = 1 ]; then
  start=$(date +%s)
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=address,undefined \
    -DCMAKE_C_FLAGS=-fno-sanitize-recover=all -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all >/dev/null
  cmake --build build-asan -j"$JOBS"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$ROOT/tests/robust/lsan_system.supp:print_suppressions=0
  (cd build-asan && ctest --output-on-failure --timeout 900 -j1) || status=1
  echo "ASan+UBSan suite: $(( $(date +%s) - start )) s (build included)"
fi

if [ "$DO_TSAN" = 1 ]; then
  start=$(date +%s)
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=thread \
    -DQV_BUILD_GUI=OFF >/dev/null
  cmake --build build-tsan -j"$JOBS"
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4
  (cd build-tsan && ctest --output-on-failure --timeout 900 -j1 -R '^(target|service|storage|robust)\.') || status=1
  echo "TSan multi-client tests: $(( $(date +%s) - start )) s (build included)"
fi
exit $status
