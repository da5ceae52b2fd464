#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh DIR [cmake options...]
# Where Debian ships MuPDF as static archives (Debian 12), tarnwick is
# linked to its own build of them instead (scripts/build-mupdf.sh, into
# build-mupdf/, shared by every tree), unless the options name a MuPDF or a
# cross-compiler of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
mupdf=()
if [ -f /usr/lib/libmupdf.a ] && [[ " $* " != *" -DTARNWICK_MUPDF_PREFIX="* ]] &&
  [[ " $* " != *" -DCMAKE_TOOLCHAIN_FILE="* ]]; then
  bash scripts/build-mupdf.sh build-mupdf
  prefix=$PWD/build-mupdf/prefix
  mupdf=(-DMUPDF_STATIC_LIBRARY="$prefix/lib/libmupdf.a" -DMUPDF_THIRD_LIBRARY="$prefix/lib/libmupdf-third.a"
    -DMUPDF_INCLUDE_DIR="$prefix/include")
fi
cmake -S . -B "$dir" -G Ninja "${mupdf[@]}" "$@" >/dev/null
cmake --build "$dir"
