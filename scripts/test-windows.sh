#!/usr/bin/env bash
# The Windows build's checks: cross-builds with mingw-w64 into build-mingw/
# (or $BUILD_DIR; reused between runs), then runs the whole test set of that
# build under Wine, in scratch prefixes inside the build folder: the engine,
# configuration, menu and billing tests (the same test tree as on Linux, the
# Qt Test suites on the offscreen platform), the platform layer's tests, the
# deployed folders' contents, the window programs on a virtual screen, the
# records files between Linux and Windows, and the end-to-end case
# (sharetgt.exe --headless under Wine, driven by iscsi-ls and qemu-img).
#   bash scripts/test-windows.sh [ctest arguments, e.g. -R platform]
# With QV_SKIP_BUILD=1 the build folder is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-mingw}
start=$(date +%s)

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || \
   ! { [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null; }; then
  echo "test-windows: mingw-w64 or wine64 missing; run scripts/install-deps.sh as root" >&2
  exit 1
fi

if [ "${QV_SKIP_BUILD:-0}" != 1 ]; then
  BUILD_DIR="$BUILD_DIR" bash scripts/build-windows.sh
fi
built=$(date +%s)
echo "== cross-build: $(( built - start )) s"

# Create the Wine prefixes once, before tests start side by side.
"$BUILD_DIR/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
QV_WINEPREFIX="$PWD/$BUILD_DIR/wineprefix-x" "$BUILD_DIR/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
cd "$BUILD_DIR"
status=0
ctest --output-on-failure --timeout 300 -j2 "$@" || status=$?
echo "== Windows tests under Wine: $(( $(date +%s) - built )) s (all: $(( $(date +%s) - start )) s)"
exit $status
