#!/usr/bin/env bash
# Builds Qt 6.4.2 (qtbase) for x86_64-w64-mingw32 (posix threads) from Debian bookworm's own
# qt6-base source package, with Debian's qt6-base-dev-tools of the same version as the host tools
# (moc, rcc, uic). Shared DLLs, Release; no OpenGL (raster only), D-Bus, SQL or ICU; Schannel TLS.
# Leaves the installed tree in WORK_DIR/qt6-mingw. scripts/mingw-deps.sh calls it when no prebuilt
# copy is at hand; the packages it needs come from scripts/install-deps.sh.
#   usage: build-qt6.sh WORK_DIR      (about an hour on 2 cores)
set -euo pipefail
work=$(realpath -m "${1:?usage: build-qt6.sh WORK_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && cd "$work"
bash "$here/fetch-source.sh" "$work" qt6-base src
# Qt 6.4.2's Windows platform plugin calls the dynamic-GL loader even when OpenGL is off.
sed -i 's/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' \
  src/src/plugins/platforms/windows/qwindowswindow.cpp
# A plain mingw toolchain: Qt's own build must not see the project's settings.
cat > mingw.cmake <<'TC'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC
rm -rf qt6-mingw
# Bundled third-party code (zlib, pcre2, harfbuzz, freetype, libpng, libjpeg, double-conversion).
# Source paths in Qt's own messages name the source package, not this folder.
cmake -G Ninja -S src -B build -DCMAKE_TOOLCHAIN_FILE="$work/mingw.cmake" \
  -DCMAKE_C_FLAGS="-ffile-prefix-map=$work/src/=qtbase/" -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work/src/=qtbase/" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCMAKE_INSTALL_PREFIX="$work/qt6-mingw" -DCMAKE_BUILD_TYPE=Release -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF -DFEATURE_sql=OFF \
  -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_tabletevent=OFF
cmake --build build --parallel "$(nproc)"
cmake --install build
# Relocatable: whoever uses it names the toolchain to chain-load.
sed -i 's|^set(__qt_initially_configured_toolchain_file ".*")|set(__qt_initially_configured_toolchain_file "")|' \
  "$work/qt6-mingw/lib/cmake/Qt6/qt.toolchain.cmake"
rm -rf "$work/qt6-mingw/doc"
