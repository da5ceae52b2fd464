#!/usr/bin/env bash
# Builds MuPDF for this machine from Debian's source of the version Debian
# ships, the way Debian builds its libmupdf (its flags, features and system
# libraries, its fonts), with the one change that lets many threads draw
# with it: fewer of its locks (see scripts/prepare_mupdf.py). Built into DIR
# once, and again whenever the way it is built changes: DIR/prefix holds
# its archives (lib/), headers (include/) and Debian version (version).
# Usage: scripts/build-mupdf.sh DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
# shellcheck source=scripts/debian-sources.sh
. "$root/scripts/debian-sources.sh"

# Debian's own flags for its libmupdf (its debian/rules), which the pixels
# depend on as much as on the source: a library built otherwise would draw
# other pixels than Debian's mutool, and say nothing.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
mupdf_flags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS) -DFZ_ENABLE_ICC=0 -fPIC -O2"
recipe() {
  { cat "$root/scripts/build-mupdf.sh" "$root/scripts/debian-sources.sh" "$root/scripts/prepare_mupdf.py"
    echo "$mupdf_flags"; } | sha256sum | cut -d' ' -f1
}
prefix=$dir/prefix
[ "$(cat "$prefix/.mupdf" 2>/dev/null)" = "$(recipe)" ] && exit 0

echo "== MuPDF from Debian's source, once (a few minutes)"
fetch_debian_sources "$dir/src" mupdf freetype harfbuzz jbig2dec openjpeg2
tree=$dir/mupdf
mupdf_build_tree "$dir/src" "$tree"
# Only the flags above: none of the caller's (a package build's, a
# sanitizer's) reach MuPDF's Makefile, which adds what it finds set.
env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS -u CC -u CXX \
  make -C "$tree" -j"$(nproc)" build=debian OS=Linux prefix=/usr \
  XCFLAGS="$mupdf_flags" XLDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  USE_SYSTEM_MUJS=yes USE_SYSTEM_LIBS=yes USE_SYSTEM_LCMS2=yes HAVE_X11=no HAVE_GLUT=no HAVE_CURL=no \
  libs >"$dir/mupdf.log" 2>&1 || { tail -40 "$dir/mupdf.log"; exit 1; }
rm -rf "$prefix" && mkdir -p "$prefix/lib"
cp "$tree"/build/debian/libmupdf.a "$tree"/build/debian/libmupdf-third.a "$prefix/lib/"
cp -a "$tree/include" "$prefix/include"
# The source package and version, for the Debian package's Built-Using.
dpkg-parsechangelog -l "$tree/debian/changelog" -S Version >"$prefix/version"
rm -rf "$tree"
recipe >"$prefix/.mupdf"
