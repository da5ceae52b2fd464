# Sourced by the scripts that build libraries from Debian's own sources.
# Defines:
#   fetch_debian_sources DIR PACKAGE...  unpacks each source package into DIR
#                                        once (DIR/.fetched marks it done)
#   debian_source_tree DIR PACKAGE       the one unpacked tree of PACKAGE
#   debian_libmupdf DIR                  Debian's libmupdf.a built from the
#                                        MuPDF source in DIR
#   mupdf_build_tree DIR DEST            a copy of MuPDF's tree from DIR in
#                                        DEST, ready for its Makefile
#   mupdf_freetype_args DEST             the make arguments that build
#                                        FreeType as Debian does
#   mupdf_features                       the MuPDF features tarnwick builds

scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

need_root() {
  if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

# apt-get source needs deb-src entries; where there are none, they are made
# from the machine's main deb entry (same mirror and key), for the release
# itself: its point releases carry the security fixes' sources as well.
enable_debian_sources() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then return; fi
  echo "Adding deb-src entries for apt-get source"
  local made codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  made=$(CODENAME=$codename python3 - <<'PY'
import glob, os, re
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in open(path).read().split("\n\n"):
        if re.search(r"^Types:.*\bdeb\b", stanza, re.M) and "security" not in stanza:
            stanza = re.sub(r"^Types:.*$", "Types: deb-src", stanza.strip(), flags=re.M)
            print(re.sub(r"^Suites:.*$", "Suites: " + os.environ["CODENAME"], stanza, flags=re.M))
            raise SystemExit
PY
)
  if [ -n "$made" ]; then
    printf '%s\n' "$made" | need_root tee /etc/apt/sources.list.d/tarnwick-deb-src.sources >/dev/null
  else
    grep -m1 -E "^deb [^ ]+ $codename " /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      need_root tee /etc/apt/sources.list.d/tarnwick-deb-src.list >/dev/null
  fi
  need_root apt-get update -q
}

fetch_debian_sources() {
  local dir=$1
  shift
  [ -f "$dir/.fetched" ] && return
  enable_debian_sources
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && apt-get source -q "$@" >/dev/null)
  touch "$dir/.fetched"
}

debian_source_tree() {
  local dirs=("$1/$2"-[0-9]*/)
  [ -d "${dirs[0]}" ] || { echo "no source tree for $2 in $1" >&2; exit 1; }
  echo "${dirs[0]%/}"
}

# Debian's own build of the MuPDF source in DIR, unpacked (not installed)
# into DIR once: the libmupdf-dev package of the same version, and where
# that has no static library (Debian 13), the shared library's package it
# depends on. Prints the path of libmupdf.a, or else of libmupdf.so.
debian_libmupdf() {
  local dir=$1 version unpacked runtime
  version=$(dpkg-parsechangelog -l "$(debian_source_tree "$dir" mupdf)/debian/changelog" -S Version)
  unpacked=$(cd "$dir" && pwd)/libmupdf_$version
  if [ ! -f "$unpacked/.unpacked" ]; then
    rm -rf "$unpacked" "$unpacked.part" && mkdir -p "$unpacked.part"
    (cd "$unpacked.part" && apt-get download -q "libmupdf-dev=$version" >/dev/null 2>&1 &&
      dpkg-deb -x libmupdf-dev_*.deb . &&
      if [ ! -f usr/lib/libmupdf.a ]; then
        runtime=$(dpkg-deb -f libmupdf-dev_*.deb Depends | tr ',' '\n' | sed -n 's/^ *\(libmupdf[0-9][^ ]*\) .*/\1/p')
        [ -n "$runtime" ] && apt-get download -q "$runtime=$version" >/dev/null 2>&1 &&
          dpkg-deb -x "${runtime}"_*.deb .
      fi && rm -f ./*.deb && touch .unpacked) ||
      { echo "cannot fetch Debian's libmupdf $version" >&2; exit 1; }
    mv "$unpacked.part" "$unpacked"
  fi
  if [ -f "$unpacked/usr/lib/libmupdf.a" ]; then
    echo "$unpacked/usr/lib/libmupdf.a"
  else
    find "$unpacked/usr/lib" -name 'libmupdf.so.*' -type f | head -1
  fi
}

# MuPDF's own Makefile builds its third-party libraries from thirdparty/,
# which Debian's "+ds" source leaves empty: they are put in from their own
# Debian sources (fetched into DIR with mupdf, freetype, harfbuzz,
# jbig2dec, openjpeg2), its built-in fonts from Debian's build of it, and
# the rest the tree needs is mended.
mupdf_build_tree() {
  local dir=$1 dest=$2 libmupdf
  libmupdf=$(debian_libmupdf "$dir")
  rm -rf "$dest" && cp -a "$(debian_source_tree "$dir" mupdf)" "$dest"
  ln -s "$(debian_source_tree "$dir" freetype)" "$dest/thirdparty/freetype"
  ln -s "$(debian_source_tree "$dir" harfbuzz)" "$dest/thirdparty/harfbuzz"
  cp -a "$(debian_source_tree "$dir" openjpeg2)" "$dest/thirdparty/openjpeg"
  cp -a "$(debian_source_tree "$dir" jbig2dec)" "$dest/thirdparty/jbig2dec"
  (cd "$dest" && python3 "$scripts_dir/prepare_mupdf.py" "$libmupdf")
}

# FreeType as Debian builds it, not as MuPDF's Makefile does: MuPDF's slim
# options leave out the autohinter, which FreeType applies to TrueType
# glyphs without hinting programs when MuPDF outlines large text, so such
# headings came out other than on Linux. Every module of FreeType's own list
# (its CMakeLists.txt), its options as Debian's source sets them, and the
# system's zlib, as Debian's build has them; PNG and Brotli stay out (colour
# bitmap glyphs, which MuPDF does not draw, and WOFF2 fonts, which PDFs do
# not embed). Sets the array mupdf_freetype to the make arguments for the
# tree DEST that mupdf_build_tree made.
mupdf_freetype_args() {
  local sources
  sources=$(sed -n '/^set(BASE_SRCS/,/^)/s|^ *\(src/.*\.c\)$|thirdparty/freetype/\1|p' \
    "$1/thirdparty/freetype/CMakeLists.txt")
  [ -n "$sources" ] || { echo "no FreeType sources listed in $1" >&2; exit 1; }
  # shellcheck disable=SC2034 # for the scripts that source this file
  mupdf_freetype=("FREETYPE_BUILD_CFLAGS=-DFT2_BUILD_LIBRARY -DFT_CONFIG_OPTION_SYSTEM_ZLIB"
    "FREETYPE_SRC=${sources//$'\n'/ } thirdparty/freetype/src/base/ftsystem.c thirdparty/freetype/src/base/ftdebug.c")
}

# Only what tarnwick uses: no colour management, scripts, HTML or e-books,
# no document writers. Every font Debian's libmupdf builds in stays, as on
# Linux: text in a font that a PDF names but does not carry (Japanese in
# MS Mincho, say) is drawn with them, and without them comes out garbled.
mupdf_features="-DFZ_ENABLE_ICC=0 -DFZ_ENABLE_JS=0 -DFZ_ENABLE_HTML=0 -DFZ_ENABLE_EPUB=0"
mupdf_features+=" -DFZ_ENABLE_OCR_OUTPUT=0 -DFZ_ENABLE_DOCX_OUTPUT=0 -DFZ_ENABLE_ODT_OUTPUT=0"
# MuPDF 1.25's HTML engine, and the formats that need it.
mupdf_features+=" -DFZ_ENABLE_HTML_ENGINE=0 -DFZ_ENABLE_MOBI=0 -DFZ_ENABLE_FB2=0 -DFZ_ENABLE_TXT=0"
mupdf_features+=" -DFZ_ENABLE_OFFICE=0"
# No SSE 4.1 deskewing (MuPDF 1.25), which tarnwick does not use: MuPDF
# turns it on for compilers that define _M_AMD64, as MinGW does and Linux's
# GCC, like Debian's build, does not, and plain x86-64 cannot build it.
mupdf_features+=" -DARCH_HAS_SSE=0"
