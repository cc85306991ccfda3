#!/usr/bin/env bash
# Builds the Debian packages with CPack into $BUILD_DIR (default build-pkg):
# qvshare-server_<version>_<arch>.deb (sharetgt without Qt, the systemd unit)
# and, in a build with the GUI, qvshare-console_<version>_<arch>.deb (the
# console window sharetgt-console and gamemenu). Extra arguments go to CMake,
# e.g. -DQV_BUILD_GUI=OFF -DQV_BUILD_TESTS=OFF for the server package alone.
# Prints the paths of the packages, the server's first.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-pkg}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
      -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
# Build progress to standard error: standard output is the packages' paths.
cmake --build "$BUILD_DIR" >&2
rm -f "$BUILD_DIR"/qvshare-*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
ls -1 "$BUILD_DIR"/qvshare-server_*.deb
ls -1 "$BUILD_DIR"/qvshare-console_*.deb 2>/dev/null || true
