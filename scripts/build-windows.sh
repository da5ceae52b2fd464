#!/usr/bin/env bash
# Cross-builds tarnwick for Windows with MinGW-w64, on Debian: installs what
# it needs, fetches the Debian source packages of the libraries tarnwick
# uses, cross-builds them once into build-windows/cache/, then builds
# build-windows/tarnwick.exe and its tests (ctest runs them under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
cache=$out/cache
src=$cache/src
work=$cache/build
prefix=$cache/prefix
triple=x86_64-w64-mingw32
jobs=$(nproc)
# shellcheck source=scripts/debian-sources.sh
. "$root/scripts/debian-sources.sh"

install_packages() {
  local packages=(
    # the cross compiler, with POSIX threads for std::thread
    g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev nasm
    # fetching and unpacking Debian's sources, and taking the fonts out of
    # Debian's own build of MuPDF
    dpkg-dev binutils python3 cmake ninja-build
    # running and testing the program: Wine in a virtual desktop, and a
    # font with Japanese for the menu
    wine wine64 xvfb xauth fonts-ipafont-gothic
    # the installer's test runs it in Japanese and German: their locales
    locales
  )
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  need_root apt-get update -q
  need_root apt-get install -y -q --no-install-recommends "${missing[@]}"
}

fetch_sources() {
  fetch_debian_sources "$src" mupdf freetype harfbuzz jbig2dec openjpeg2 libjpeg-turbo libisal
}

# The one unpacked source tree of Debian source package $1.
tree() {
  debian_source_tree "$src" "$1"
}

build_libjpeg() {
  [ -f "$prefix/.libjpeg" ] && return
  echo "== libjpeg-turbo"
  cmake -S "$(tree libjpeg-turbo)" -B "$work/libjpeg" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64 \
    -DCMAKE_C_COMPILER=$triple-gcc-posix -DCMAKE_RC_COMPILER=$triple-windres \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON >"$work/libjpeg.log"
  cmake --build "$work/libjpeg" --target install >>"$work/libjpeg.log"
  touch "$prefix/.libjpeg"
}

build_isal() {
  [ -f "$prefix/.isal" ] && return
  echo "== ISA-L"
  rm -rf "$work/isal" && cp -a "$(tree libisal)" "$work/isal"
  make -C "$work/isal" -f Makefile.unx -j"$jobs" arch=mingw AS=nasm CC=$triple-gcc-posix lib >"$work/isal.log" 2>&1
  mkdir -p "$prefix/include/isa-l" "$prefix/lib"
  cp "$work"/isal/include/*.h "$prefix/include/isa-l/"
  cp "$work/isal/bin/isa-l.a" "$prefix/lib/libisal.a"
  touch "$prefix/.isal"
}

# MuPDF with its third-party libraries from their own Debian sources (the
# "+ds" source leaves them out), built the way its Makefile builds for
# Windows, without the features tarnwick does not use. Built again whenever
# the way it is built changes: a library built another way would draw other
# pixels than the one on Linux, and say nothing.
mupdf_recipe() {
  { declare -f build_mupdf mupdf_build_tree debian_libmupdf mupdf_freetype_args; echo "$mupdf_features"
    cat "$root/scripts/prepare_mupdf.py"; } | sha256sum | cut -d' ' -f1
}

build_mupdf() {
  [ "$(cat "$prefix/.mupdf" 2>/dev/null)" = "$(mupdf_recipe)" ] && return
  echo "== MuPDF (about ten minutes)"
  local m="$work/mupdf"
  mupdf_build_tree "$src" "$m"
  mupdf_freetype_args "$m"
  make -C "$m" -j"$jobs" OS=mingw64-cross build=release "${mupdf_freetype[@]}" \
    CC=$triple-gcc-posix CXX=$triple-g++-posix LD=$triple-gcc-posix AR=$triple-ar \
    USE_SYSTEM_ZLIB=yes SYS_ZLIB_LIBS=-lz \
    USE_SYSTEM_LIBJPEG=yes SYS_LIBJPEG_CFLAGS="-I$prefix/include" SYS_LIBJPEG_LIBS="-L$prefix/lib -ljpeg" \
    USE_SYSTEM_LCMS2=yes USE_SYSTEM_MUJS=yes USE_SYSTEM_GUMBO=yes \
    XCFLAGS="$mupdf_features" libs >"$work/mupdf.log" 2>&1 || { tail -40 "$work/mupdf.log"; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$m"/build/mingw64-cross/release/libmupdf.a "$m"/build/mingw64-cross/release/libmupdf-third.a "$prefix/lib/"
  rm -rf "$prefix/include/mupdf" && cp -a "$m/include/mupdf" "$prefix/include/"
  mupdf_recipe >"$prefix/.mupdf"
}

install_packages
mkdir -p "$src" "$work" "$prefix"
fetch_sources
build_libjpeg
build_isal
build_mupdf

echo "== tarnwick for Windows"
# Wine, which runs the tests and lists them while building, in a prefix and
# a home folder of the build's own (as tests/CMakeLists.txt names them),
# quietly.
export WINEPREFIX="$out/wine" HOME="$out/wine-home" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# One server for the whole build (its start makes the prefix), so that no
# listing of tests meets one on its way out.
bash tests/windows/wineserver.sh start
trap 'bash tests/windows/wineserver.sh end' EXIT
# -O2: GCC 12 at -O3 warns falsely (-Wrestrict) inside libstdc++'s strings.
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DTARNWICK_WINDOWS_PREFIX="$prefix" -DTARNWICK_WERROR=ON -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$out"
ls -la "$out/tarnwick.exe"
