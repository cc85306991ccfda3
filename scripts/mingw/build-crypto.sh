#!/usr/bin/env bash
# Builds OpenSSL 3.0 (static, `Configure mingw64`) and SQLCipher 3.4.1 (static, OpenSSL crypto)
# for x86_64-w64-mingw32 from Debian bookworm's own source packages. SQLCipher gets the feature
# flags of Debian's package (debian/rules), so a records file opens on both systems alike.
# Leaves the tree in WORK_DIR/crypto-mingw: lib/libsqlcipher.a, lib/libcrypto.a, lib/libssl.a,
# include/openssl/, include/sqlcipher/sqlite3.h. scripts/mingw-deps.sh calls it when no prebuilt
# copy is at hand; the packages it needs come from scripts/install-deps.sh.
#   usage: build-crypto.sh WORK_DIR   (a few minutes on 2 cores)
set -euo pipefail
work=$(realpath -m "${1:?usage: build-crypto.sh WORK_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/crypto-mingw
mkdir -p "$work" && cd "$work"
bash "$here/fetch-source.sh" "$work" openssl openssl
bash "$here/fetch-source.sh" "$work" sqlcipher sqlcipher
rm -rf "$prefix"
# OpenSSL: static libraries and headers only, taken from the build tree. Its
# built-in folders are Windows folders only administrators write to (never
# the build machine's, and never C:\usr\..., which any user may create), and
# it reads no openssl.cnf by itself: the menu needs only its ciphers.
(cd openssl && ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
   no-autoload-config --prefix="C:/Program Files/OpenSSL" --openssldir="C:/Program Files/Common Files/SSL" \
   && make -j"$(nproc)" build_libs)
mkdir -p "$prefix/lib" "$prefix/include/openssl"
cp openssl/libcrypto.a openssl/libssl.a "$prefix/lib/"
cp openssl/include/openssl/*.h "$prefix/include/openssl/"
# SQLCipher: the amalgamation is generated with the host tools (tclsh), then compiled for Windows.
flags="-O2 -fno-strict-aliasing -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
 -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1
 -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_HAS_CODEC"
(cd sqlcipher && ./configure --disable-tcl --enable-tempstore=yes >/dev/null && make sqlite3.c \
 && x86_64-w64-mingw32-gcc-posix -c sqlite3.c -o sqlite3-win.o $flags -DSQLITE_OS_WIN=1 -DSQLITE_THREADSAFE=1 \
      -DSQLITE_TEMP_STORE=2 -DSQLCIPHER_CRYPTO_OPENSSL -I"$prefix/include" \
 && x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlcipher.a" sqlite3-win.o \
 && mkdir -p "$prefix/include/sqlcipher" && cp sqlite3.h sqlite3ext.h "$prefix/include/sqlcipher/")
