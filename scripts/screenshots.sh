#!/usr/bin/env bash
# The README's pictures, made on a virtual screen (Xvfb): the console serving
# two live client PCs (real initiators from 127.0.0.2 and 127.0.0.3), the
# settings dialog's pages with the game list editor, the add-disk dialog and
# the client menu reading the catalogue the settings saved to the disks; then
# the menu's billing: the notice that the money is used up over a running
# game window, and the records view (qvmenushots, which any system whose
# menu can start a program as its launcher can run the same way).
#
#   bash scripts/screenshots.sh [OUT_DIR]      PNGs into OUT_DIR (default doc/images)
#
# Needs what scripts/install-deps.sh installs (Xvfb, libiscsi-bin, qemu-utils,
# the CJK font and Qt's translations). Nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
OUT=$(realpath -m "${1:-doc/images}")
for tool in Xvfb iscsi-perf qemu-io; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool missing (run scripts/install-deps.sh)" >&2; exit 1; }
done
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$BUILD_DIR" --target qvshots qvmenushots gamemenu qv_bindsrc
shim=$(find "$BUILD_DIR/tests/tools/bindsrc" -name 'libqvbindsrc.so' | head -n1)

work=$(mktemp -d /tmp/qvshare-XXXXXX)
n=90
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$n" ] || { cat "$work/xvfb.log" >&2; echo "screenshots: Xvfb did not start" >&2; exit 1; }

mkdir -p "$OUT"
# The service's protocol diagnostics go to standard output: kept in a log.
if ! DISPLAY=":$n" QT_QPA_PLATFORM=xcb "$BUILD_DIR/tests/tools/screenshots/qvshots" \
  --out "$OUT" --work "$work/srv" --shim "$(realpath "$shim")" \
  --menu "$(realpath "$BUILD_DIR/client/menu/gamemenu")" >"$work/qvshots.log"; then
  tail -n 30 "$work/qvshots.log" >&2
  echo "screenshots: failed" >&2
  exit 1
fi
grep '\.png$' "$work/qvshots.log" || true
# The money-out notice over a game the menu started, and the records view.
if ! DISPLAY=":$n" QT_QPA_PLATFORM=xcb "$BUILD_DIR/tests/tools/screenshots/qvmenushots" \
  --out "$OUT" --work "$work/menu" >"$work/qvmenushots.log"; then
  tail -n 30 "$work/qvmenushots.log" >&2
  echo "screenshots: the menu's billing pictures failed" >&2
  exit 1
fi
grep '\.png$' "$work/qvmenushots.log" || true
