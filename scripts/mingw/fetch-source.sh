#!/usr/bin/env bash
# Fetches and unpacks one of Debian bookworm's source packages into WORK_DIR/DEST, through a
# private deb-src list (the machine's own apt sources stay as they are). Does nothing when
# WORK_DIR/DEST exists.
#   usage: fetch-source.sh WORK_DIR PACKAGE DEST
set -euo pipefail
work=$1 pkg=$2 dest=$3
cd "$work"
[ -d "$dest" ] && exit 0
mkdir -p apt/lists/partial
cat > apt/src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
aptsrc=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt"
        -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache" -o APT::Sandbox::User=root)
[ -n "$(ls apt/lists/*Sources* 2>/dev/null)" ] || apt-get "${aptsrc[@]}" update -qq
mkdir -p "src-$pkg" && (cd "src-$pkg" && apt-get "${aptsrc[@]}" source --download-only "$pkg" >/dev/null)
dpkg-source --no-check -x "src-$pkg"/"${pkg}"_*.dsc "$dest" >/dev/null
