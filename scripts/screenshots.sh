#!/usr/bin/env bash
# The README's pictures, made on a virtual screen (Xvfb): the console serving
# two live client PCs (real initiators from 127.0.0.2 and 127.0.0.3), the
# settings dialog's pages with the game list editor, the add-disk dialog and
# the client menu reading the catalogue the settings saved to the disks; then
# the menu's billing: the notice that the money is used up over a running
# game window, and the records view (qvmenushots, which any system whose
# menu can start a program as its launcher can run the same way).
#
#   bash scripts/screenshots.sh [OUT_DIR]              PNGs into OUT_DIR (default doc/images)
#   bash scripts/screenshots.sh --windows [OUT_DIR]    the same pictures of the Windows build, under
#                                                      Wine with the Windows look (default doc/images/windows)
#
# The Windows mode cross-builds (scripts/build-windows.sh, build-mingw/) and runs the same picture
# programs under Wine in a prefix of their own, on the Windows platform plugin; the Chinese text comes
# from the machine's CJK font (fonts-noto-cjk), which Wine offers its programs. The client PCs are the
# same Linux initiators, started by the Windows program through Wine.
# Needs what scripts/install-deps.sh installs (Xvfb, libiscsi-bin, qemu-utils,
# the CJK font and Qt's translations; mingw-w64 and wine64 for --windows). Nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
windows=0
if [ "${1:-}" = --windows ]; then windows=1; shift; fi
BUILD_DIR=${BUILD_DIR:-build}
WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-mingw}
if [ $windows = 1 ]; then OUT=$(realpath -m "${1:-doc/images/windows}"); else OUT=$(realpath -m "${1:-doc/images}"); fi
for tool in Xvfb iscsi-perf qemu-io; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool missing (run scripts/install-deps.sh)" >&2; exit 1; }
done
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
if [ $windows = 1 ]; then
  # The Linux side gives only the source-address shim of the client PCs.
  cmake --build "$BUILD_DIR" --target qv_bindsrc
  BUILD_DIR="$WIN_BUILD_DIR" bash scripts/build-windows.sh
else
  cmake --build "$BUILD_DIR" --target qvshots qvmenushots gamemenu qv_bindsrc
fi
shim=$(find "$BUILD_DIR/tests/tools/bindsrc" -name 'libqvbindsrc.so' | head -n1)

work=$(mktemp -d /tmp/qvshare-XXXXXX)
n=90
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
prefix="$PWD/$WIN_BUILD_DIR/wineprefix-shots"
cleanup() {
  if [ $windows = 1 ]; then
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$n" ] || { cat "$work/xvfb.log" >&2; echo "screenshots: Xvfb did not start" >&2; exit 1; }
mkdir -p "$OUT"

# A folder as a Windows program under Wine sees it (drive Z: is the Linux root).
winpath() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
if [ $windows = 1 ]; then
  export QV_WINEPREFIX="$prefix"
  run() { DISPLAY=":$n" QT_QPA_PLATFORM=windows "$WIN_BUILD_DIR/wine-run.sh" "$@"; }
  shots="$WIN_BUILD_DIR/tests/tools/screenshots/qvshots.exe"
  menushots="$WIN_BUILD_DIR/tests/tools/screenshots/qvmenushots.exe"
  out_arg=$(winpath "$OUT")
  work_arg() { winpath "$work/$1"; }
  menu_arg=$(winpath "$WIN_BUILD_DIR/deploy/client/gamemenu.exe")
else
  run() { DISPLAY=":$n" QT_QPA_PLATFORM=xcb "$@"; }
  shots="$BUILD_DIR/tests/tools/screenshots/qvshots"
  menushots="$BUILD_DIR/tests/tools/screenshots/qvmenushots"
  out_arg=$OUT
  work_arg() { printf '%s' "$work/$1"; }
  menu_arg=$(realpath "$BUILD_DIR/client/menu/gamemenu")
fi

# The service's protocol diagnostics go to standard output: kept in a log.
if ! run "$shots" --out "$out_arg" --work "$(work_arg srv)" --shim "$(realpath "$shim")" \
  --menu "$menu_arg" >"$work/qvshots.log" 2>&1; then
  tail -n 30 "$work/qvshots.log" >&2
  echo "screenshots: failed" >&2
  exit 1
fi
grep -a '\.png' "$work/qvshots.log" || true
# The money-out notice over a game the menu started, and the records view.
if [ $windows = 1 ]; then
  # Its games lie in a folder the drive map names for G:, the Linux stand-in
  # for a drive letter; under Wine G: would have to be a drive of the prefix.
  echo "screenshots: the menu's billing pictures are not taken under Wine yet" >&2
  exit 0
fi
if ! run "$menushots" --out "$out_arg" --work "$(work_arg menu)" >"$work/qvmenushots.log" 2>&1; then
  tail -n 30 "$work/qvmenushots.log" >&2
  echo "screenshots: the menu's billing pictures failed" >&2
  exit 1
fi
grep -a '\.png' "$work/qvmenushots.log" || true
