#!/usr/bin/env bash
# Cross-builds the Windows programs and their tests with Debian's mingw-w64
# into build-mingw/ (or $BUILD_DIR): sharetgt.exe (service and commands, no
# Qt), sharetgtw.exe (the console window) and gamemenu.exe, each deployed with
# exactly the DLLs it needs into build-mingw/deploy/{server,client}/, and the
# two installers into build-mingw/installers/. Qt and
# SQLCipher for mingw come from scripts/mingw-deps.sh (a cache outside the
# checkout). Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-mingw}
QV_MINGW_CACHE=$(bash scripts/mingw-deps.sh)
export QV_MINGW_CACHE
cmake --preset mingw -B "$BUILD_DIR" -DQV_MINGW_DEPS="$QV_MINGW_CACHE" "$@" >/dev/null
cmake --build "$BUILD_DIR"
# The two installers (NSIS) from the deployed folders (a build with the Qt
# programs and makensis has the target).
# (grep reads the whole list: with -q it would stop at the first line and
# cmake's broken pipe would fail the test under pipefail.)
if cmake --build "$BUILD_DIR" --target help 2>/dev/null | grep '^installers:' >/dev/null; then
  cmake --build "$BUILD_DIR" --target installers
fi
