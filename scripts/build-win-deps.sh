#!/usr/bin/env bash
# Builds the C libraries the Windows agent links, from Debian's own source packages so
# that both platforms run the same versions: SQLite (amalgamation), libsodium, OpenSSL
# (TLS for the NATS connection) and, for x86-64, GoogleTest: static, for one mingw-w64
# target.
#
#   scripts/build-win-deps.sh x86_64|i686
#
# Output: build/win-deps/<target>/{include,lib}, plus build/win-deps/boost holding only a
# link to the system's Boost headers (header-only use, and no other Linux header can
# leak into a Windows compile through it). Each library is built once; a stamp file
# marks it done. Prints each library's build time.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: $0 x86_64|i686}
case "$target" in
  x86_64) triplet=x86_64-w64-mingw32; arch_flags=""; openssl_target=mingw64 ;;
  i686) triplet=i686-w64-mingw32; arch_flags="-msse2"; openssl_target=mingw ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac

root=$PWD/build/win-deps
src=$root/src
prefix=$root/$target
jobs=${KIV_JOBS:-2}
mkdir -p "$src" "$prefix/include" "$prefix/lib"

cc=$triplet-gcc-posix
cxx=$triplet-g++-posix
# Every part of the program agrees on these: Windows 7 API level and a 64-bit time_t
# (msvcrt's default on i686 is 32 bits).
common_flags="-O2 $arch_flags -D_WIN32_WINNT=0x0601 -DWIN32_LEAN_AND_MEAN -D__MINGW_USE_VC2005_COMPAT"

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

log() { echo "win-deps[$target]: $*" >&2; }

# apt-get source needs deb-src entries; the machine's deb sources are copied as such.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/debian-src.sources
  if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "adding deb-src entries"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list" >/dev/null
    $SUDO apt-get update -qq >/dev/null
  fi
}

# fetch <source package>: unpacks it once below $src and prints its folder.
fetch() {
  local pkg=$1 dir
  dir=$(find "$src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n 1)
  if [[ -z "$dir" ]]; then
    ensure_deb_src
    (cd "$src" && apt-get source -qq "$pkg" >/dev/null 2>&1) || true
    dir=$(find "$src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n 1)
  fi
  if [[ -z "$dir" ]]; then
    # The archive may serve the upstream tarball of a security update without its
    # Debian part; then the upstream source is built as it is.
    local orig
    orig=$(find "$src" -maxdepth 1 -name "${pkg}_*.orig.tar.*" ! -name "*.asc" | head -n 1)
    [[ -n "$orig" ]] || (cd "$src" && apt-get source -qq --tar-only "$pkg" >/dev/null 2>&1) || true
    orig=$(find "$src" -maxdepth 1 -name "${pkg}_*.orig.tar.*" ! -name "*.asc" | head -n 1)
    if [[ -n "$orig" ]]; then
      log "building $pkg from its upstream tarball $(basename "$orig") (no Debian part in the archive)"
      tar -xf "$orig" -C "$src"
    fi
    dir=$(find "$src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n 1)
  fi
  [[ -n "$dir" ]] || { log "no source for $pkg"; exit 1; }
  echo "$dir"
}

timed() {
  local name=$1; shift
  local start=$SECONDS
  "$@"
  log "$name built in $((SECONDS - start)) s"
}

build_sqlite() {
  local dir; dir=$(fetch sqlite3)
  # The amalgamation is the same for every target; it needs tclsh to be generated.
  if [[ ! -f "$dir/kiv-bld/sqlite3.c" ]]; then
    mkdir -p "$dir/kiv-bld"
    (cd "$dir/kiv-bld" && ../configure >/dev/null && make -s -j"$jobs" sqlite3.c >/dev/null)
  fi
  local obj=$prefix/lib/sqlite3.o
  # SQLITE_THREADSAFE=1: the store's connections are used from several threads.
  $cc $common_flags -DSQLITE_THREADSAFE=1 \
    -c "$dir/kiv-bld/sqlite3.c" -o "$obj"
  rm -f "$prefix/lib/libsqlite3.a"
  $triplet-ar rcs "$prefix/lib/libsqlite3.a" "$obj"
  rm -f "$obj"
  cp "$dir/kiv-bld/sqlite3.h" "$dir/kiv-bld/sqlite3ext.h" "$prefix/include/"
}

# --enable-minimal: the agent needs only SHA-256 and Ed25519 signatures, which it keeps.
build_sodium() {
  local dir; dir=$(fetch libsodium)
  # Debian's source package carries no generated configure script.
  [[ -x "$dir/configure" ]] || (cd "$dir" && autoreconf -fi >/dev/null 2>&1)
  local bld=$root/build-$target/libsodium
  rm -rf "$bld" && mkdir -p "$bld"
  (cd "$bld" && "$dir/configure" -q --host="$triplet" --prefix="$prefix" \
      --disable-shared --enable-static --disable-ssp --with-pic=no --enable-minimal \
      CC="$cc" CFLAGS="$common_flags" >/dev/null &&
    make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null)
}

build_openssl() {
  local dir; dir=$(fetch openssl)
  local bld=$root/build-$target/openssl
  rm -rf "$bld" && mkdir -p "$bld"
  # Only what a TLS 1.2/1.3 client needs; the rest is left out to save build time.
  (cd "$bld" && CC="$cc" AR="$triplet-ar" RANLIB="$triplet-ranlib" RC="$triplet-windres" \
    perl "$dir/Configure" "$openssl_target" --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-legacy no-engine no-dso no-dtls no-srp no-ssl3 no-comp \
      no-idea no-camellia no-seed no-bf no-cast no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 \
      no-whirlpool no-sm2 no-sm3 no-sm4 no-gost no-aria no-ui-console no-cms no-ts \
      $common_flags >/dev/null &&
    make -s -j"$jobs" build_libs >/dev/null 2>&1 && make -s install_dev >/dev/null 2>&1)
}

build_gtest() {
  local bld=$root/build-$target/googletest
  rm -rf "$bld"
  cmake -S /usr/src/googletest -B "$bld" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-$target.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dgtest_disable_pthreads=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$bld" -j"$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

# GoogleTest only where the tests are built and run: the x86 build is the agent alone.
libs=(sqlite sodium openssl)
[[ "$target" == x86_64 ]] && libs+=(gtest)
for lib in "${libs[@]}"; do
  stamp=$prefix/.$lib.done
  [[ -f "$stamp" ]] && continue
  log "building $lib"
  timed "$lib" "build_$lib"
  touch "$stamp"
done

if [[ ! -L "$root/boost/boost" ]]; then
  mkdir -p "$root/boost"
  ln -sfn /usr/include/boost "$root/boost/boost"
fi
