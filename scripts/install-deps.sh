#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests, the real iSCSI peers and the
# benchmarks need. Idempotent: packages already present are left as they are.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev libsystemd-dev libsqlcipher-dev sqlcipher sqlite3 nlohmann-json3-dev libicu-dev
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev
  fonts-noto-cjk qt6-translations-l10n
  libiscsi-bin libiscsi-dev qemu-utils qemu-block-extra
  dosfstools mtools iperf3 xvfb xauth procps iproute2 python3 bubblewrap
  g++-mingw-w64-x86-64-posix wine64 nsis python3-pefile
  # scripts/mingw-deps.sh, when it must build Qt and SQLCipher for Windows from
  # Debian's source packages (no prebuilt copy beside the checkout)
  dpkg-dev debian-archive-keyring tcl xz-utils
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || { echo "install-deps: run as root to install: ${missing[*]}" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
