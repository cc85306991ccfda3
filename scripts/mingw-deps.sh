#!/usr/bin/env bash
# Provides the Windows libraries the cross-build needs that Debian does not ship for mingw-w64:
# Qt 6.4.2 (qtbase) and OpenSSL + SQLCipher (the billing records database), all for
# x86_64-w64-mingw32, built from Debian bookworm's own source packages. They go to a cache folder
# outside the checkout, shared by every checkout and run on the machine:
#   $QV_MINGW_CACHE, default ${XDG_CACHE_HOME:-~/.cache}/qvshare-mingw
# with qt6-mingw/ and crypto-mingw/ in it. Each comes from the prebuilt archive in
# ../shared/toolchains/ beside the checkout when there is one (seconds), else it is built once
# from the source packages (scripts/mingw/build-*.sh; Qt takes about an hour on 2 cores).
# cmake/mingw-w64-x86_64.cmake looks in the same folder. Prints the folder.
#   bash scripts/mingw-deps.sh [--from-source] [crypto-mingw] [qt6-mingw]
# --from-source ignores the prebuilt archives; naming components limits the run to them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${QV_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qvshare-mingw}
# The prebuilt archives: ../shared/toolchains beside the checkout (or beside
# the folder of worktrees it is in), or $QV_MINGW_PREBUILT.
shared=${QV_MINGW_PREBUILT:-}
if [ -z "$shared" ]; then
  for d in "$root/../shared/toolchains" "$root/../../shared/toolchains"; do
    [ -d "$d" ] && { shared=$(cd "$d" && pwd); break; }
  done
fi
from_source=0
[ "${1:-}" = --from-source ] && { from_source=1; shift; }
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(crypto-mingw qt6-mingw)
# The recipe each cached tree was made by; a new recipe line replaces the cached tree.
declare -A recipe=(
  [qt6-mingw]="qt6-base 6.4.2 (bookworm), mingw-w64 posix, shared, no OpenGL/SQL/ICU, Schannel; r2"
  [crypto-mingw]="openssl 3.0 + sqlcipher 3.4.1 (bookworm), static, Debian's SQLCipher flags, no config autoload; r2"
)
declare -A builder=([qt6-mingw]=build-qt6.sh [crypto-mingw]=build-crypto.sh)
for name in "${names[@]}"; do
  [ -n "${builder[$name]:-}" ] || { echo "mingw-deps: unknown component $name (crypto-mingw, qt6-mingw)" >&2; exit 2; }
done

mkdir -p "$cache"
# One provider at a time per cache: several checkouts may build at once.
exec 8>"$cache/.lock"
flock 8

for name in "${names[@]}"; do
  stamp=$cache/$name/.qv-recipe
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${recipe[$name]}" ]; then
    continue
  fi
  rm -rf "$cache/$name.new" "$cache/$name"
  archive=$shared/$name/$name.tar.xz
  if [ $from_source = 0 ] && [ -f "$archive" ]; then
    echo "mingw-deps: unpacking $archive" >&2
    mkdir -p "$cache/$name.new"
    tar -C "$cache/$name.new" -xJf "$archive"
    mv "$cache/$name.new/$name" "$cache/$name"
    rmdir "$cache/$name.new"
  else
    work=$cache/work-$name
    echo "mingw-deps: building $name from Debian's source packages in $work (once; log: $work.log)" >&2
    start=$(date +%s)
    if ! bash "$root/scripts/mingw/${builder[$name]}" "$work" >"$work.log" 2>&1; then
      tail -n 40 "$work.log" >&2
      echo "mingw-deps: building $name failed (whole log: $work.log)" >&2
      exit 1
    fi
    mv "$work/$name" "$cache/$name"
    rm -rf "$work"
    echo "mingw-deps: $name built in $(( $(date +%s) - start )) s" >&2
  fi
  printf '%s' "${recipe[$name]}" > "$stamp"
done
# Qt's translation catalogues are the same files on every system: Debian's
# (qt6-translations-l10n) complete the Windows Qt as an installed Qt has them.
if [ -d "$cache/qt6-mingw" ] && compgen -G "/usr/share/qt6/translations/qtbase_*.qm" >/dev/null; then
  mkdir -p "$cache/qt6-mingw/translations"
  cp -u /usr/share/qt6/translations/qtbase_*.qm "$cache/qt6-mingw/translations/"
fi
echo "$cache"
