#!/usr/bin/env bash
# Builds the static Windows (x86_64-w64-mingw32) libraries Sonquill links with, from Debian's
# source packages, with CMake + Ninja and cmake/mingw-w64-x86_64.cmake.
#
#   scripts/windows/build-deps.sh PREFIX_DIR SRC_DIR
#
# PREFIX_DIR  install prefix for the static libraries (include/, lib/, lib/cmake/)
# SRC_DIR     where `apt-get source` unpacks the sources and the build trees live
#
# Idempotent: installs missing Debian packages only, fetches each source package
# once, and skips a library whose stamp file PREFIX_DIR/.stamps/NAME.done exists
# and records the same source tree and build settings. Delete a stamp (or
# PREFIX_DIR) to force a rebuild.
# JOBS=N sets the parallelism (default: 2).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 PREFIX_DIR SRC_DIR" >&2
  exit 2
fi
PREFIX=$(realpath -m "$1")
SRC=$(realpath -m "$2")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.cmake"
JOBS=${JOBS:-2}
STAMPS="$PREFIX/.stamps"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { printf '\n=== [%(%H:%M:%S)T] %s\n' -1 "$*"; }

# ---------------------------------------------------------------- packages
source "$ROOT/scripts/packages.sh"
"$ROOT/scripts/install-deps.sh" "${windows_packages[@]}"

# ---------------------------------------------------------------- deb-src
have_deb_src() {
  grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
ensure_deb_src() {
  have_deb_src && return 0
  log "adding deb-src entries (/etc/apt/sources.list.d/sonquill-deb-src.sources|.list)"
  local tmp; tmp=$(mktemp)
  # deb822 files: copy their stanzas with Types: deb -> deb-src
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f" >>"$tmp"
    printf '\n' >>"$tmp"
  done
  if grep -q '^Types: deb-src' "$tmp"; then
    $SUDO install -m 0644 "$tmp" /etc/apt/sources.list.d/sonquill-deb-src.sources
  else
    # one-line format
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
      | sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' >"$tmp" || true
    $SUDO install -m 0644 "$tmp" /etc/apt/sources.list.d/sonquill-deb-src.list
  fi
  rm -f "$tmp"
  # Waits (up to 10 minutes) for another installation's package lock instead of failing.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update
}

# ---------------------------------------------------------------- sources
mkdir -p "$SRC" "$PREFIX" "$STAMPS"
# When apt-get source cannot fetch a package's Debian packaging (a mirror that lacks the
# .debian.tar.xz, say) but has fetched its upstream tarball, that tarball is built as it is: apt
# has checked it against the archive's signed index. Debian's patches, if any, are then missing,
# which the message says.
unpack_orig_tarball() {
  local pkg=$1 tarballs
  tarballs=("$SRC/.fetch-$pkg/${pkg}"_*.orig.tar.*)
  if [ ${#tarballs[@]} -ne 1 ] || [ ! -f "${tarballs[0]}" ]; then
    echo "apt-get source $pkg failed" >&2
    exit 1
  fi
  echo "warning: Debian's packaging of $pkg could not be fetched; building its upstream" \
    "source $(basename "${tarballs[0]}") without Debian's changes" >&2
  tar -xf "${tarballs[0]}" -C "$SRC/.fetch-$pkg"
}

# fetch_src PKG -> prints the unpacked source directory
fetch_src() {
  local pkg=$1 dir
  if [ -f "$SRC/.fetched-$pkg" ]; then
    dir=$(cat "$SRC/.fetched-$pkg")
    if [ -d "$SRC/$dir" ]; then echo "$SRC/$dir"; return 0; fi
  fi
  ensure_deb_src >&2
  log "apt-get source $pkg" >&2
  rm -rf "$SRC/.fetch-$pkg"; mkdir -p "$SRC/.fetch-$pkg"
  # let apt download as its sandbox user (avoids the "unsandboxed" warning)
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$SRC/.fetch-$pkg"; fi
  if ! ( cd "$SRC/.fetch-$pkg" && apt-get -o DPkg::Lock::Timeout=600 source "$pkg" ) >&2; then
    unpack_orig_tarball "$pkg" >&2
  fi
  dir=$(cd "$SRC/.fetch-$pkg" && find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | head -n1)
  [ -n "$dir" ] || { echo "apt-get source $pkg produced no directory" >&2; exit 1; }
  rm -rf "${SRC:?}/$dir"
  mv "$SRC/.fetch-$pkg/$dir" "$SRC/$dir"
  rm -rf "$SRC/.fetch-$pkg"
  echo "$dir" >"$SRC/.fetched-$pkg"
  echo "$SRC/$dir"
}

# ---------------------------------------------------------------- build
NOSSP="-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0 -fno-stack-protector"
# build_lib NAME SRCDIR [extra cmake args...]
build_lib() {
  local name=$1 srcdir=$2; shift 2
  local stamp="$STAMPS/$name.done" key
  # The stamp records the source tree plus a hash of the build settings and
  # the toolchain file, so changing either rebuilds that library.
  key="$srcdir $(printf '%s\n' "$NOSSP" "$@" | cat - "$TOOLCHAIN" | md5sum | cut -c1-32)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
    echo "--- $name: already installed ($(basename "$srcdir")), skipping"
    return 0
  fi
  log "building $name from $srcdir"
  local b="$SRC/build/$name" t0=$SECONDS
  rm -rf "$b"
  cmake -G Ninja -S "$srcdir" -B "$b" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DMINGW_DEPS_PREFIX="$PREFIX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    -DCMAKE_C_FLAGS="$NOSSP" \
    -DCMAKE_CXX_FLAGS="$NOSSP" \
    "$@" >"$SRC/build/$name.configure.log" 2>&1 \
    || { tail -n 40 "$SRC/build/$name.configure.log"; exit 1; }
  cmake --build "$b" -j "$JOBS" >"$SRC/build/$name.build.log" 2>&1 \
    || { tail -n 40 "$SRC/build/$name.build.log"; exit 1; }
  cmake --install "$b" >"$SRC/build/$name.install.log" 2>&1 \
    || { tail -n 40 "$SRC/build/$name.install.log"; exit 1; }
  echo "$key" >"$stamp"
  echo "--- $name: done in $((SECONDS - t0)) s"
}

mkdir -p "$SRC/build"
T0=$SECONDS

OGG=$(fetch_src libogg)
VORBIS=$(fetch_src libvorbis)
OPUS=$(fetch_src opus)
FLAC=$(fetch_src flac)
SNDFILE=$(fetch_src libsndfile)
FMT=$(fetch_src fmtlib)
EBUR128=$(fetch_src libebur128)

build_lib ogg "$OGG" -DINSTALL_DOCS=OFF -DBUILD_TESTING=OFF

build_lib vorbis "$VORBIS" -DBUILD_TESTING=OFF

# opus 1.3.1's CMakeLists.txt includes opus_buildtype.cmake, which the release
# tarball lacks; an empty one is enough.
# Its opus_detect_sse() also adds -msse4.1 and -mavx to EVERY source file
# (add_definitions), which would make the whole library need an AVX CPU.
# Pre-seeding the check results and turning the x86 intrinsics paths off
# gives a plain-C Opus for the x86_64 baseline (Opus speed is irrelevant here;
# the SSE-only RTCD variant does not compile: opus_select_arch clash).
[ -f "$OPUS/opus_buildtype.cmake" ] || : >"$OPUS/opus_buildtype.cmake"
build_lib opus "$OPUS" -DOPUS_BUILD_PROGRAMS=OFF -DOPUS_BUILD_TESTING=OFF \
  -DSSE4_1_SUPPORTED=OFF -DAVX_SUPPORTED=OFF \
  -DOPUS_X86_MAY_HAVE_SSE=OFF -DOPUS_X86_MAY_HAVE_SSE2=OFF \
  -DOPUS_X86_MAY_HAVE_SSE4_1=OFF -DOPUS_X86_MAY_HAVE_AVX=OFF \
  -DOPUS_STACK_PROTECTOR=OFF -DOPUS_INSTALL_PKG_CONFIG_MODULE=ON \
  -DOPUS_INSTALL_CMAKE_CONFIG_MODULE=ON

build_lib flac "$FLAC" -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF \
  -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF \
  -DINSTALL_MANPAGES=OFF -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF \
  -DWITH_OGG=ON

# libsndfile finds FLAC through its own FindFLAC.cmake, which does not add
# FLAC__NO_DLL; without it flac.c references __imp_FLAC__* (DLL imports).
build_lib sndfile "$SNDFILE" -DCMAKE_C_FLAGS="$NOSSP -DFLAC__NO_DLL" \
  -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=OFF \
  -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DBUILD_REGTEST=OFF -DENABLE_CPACK=OFF -DENABLE_PACKAGE_CONFIG=ON \
  -DINSTALL_PKGCONFIG_MODULE=ON -DINSTALL_MANPAGES=OFF

build_lib fmt "$FMT" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON

# MinGW has no <sys/queue.h>; libebur128 then uses its own copy.
build_lib ebur128 "$EBUR128" -DENABLE_TESTS=OFF

# GoogleTest from the Debian package googletest (sources in /usr/src/googletest).
build_lib googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  -Dgtest_disable_pthreads=OFF

log "all dependencies ready in $PREFIX ($((SECONDS - T0)) s)"
