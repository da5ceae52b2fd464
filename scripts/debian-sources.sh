# Sourced by the scripts that build libraries from Debian's own sources.
# Defines:
#   fetch_debian_sources DIR PACKAGE...  unpacks each source package into DIR
#                                        once (DIR/.fetched marks it done)
#   debian_source_tree DIR PACKAGE       the one unpacked tree of PACKAGE
#   mupdf_build_tree DIR DEST            a copy of MuPDF's tree from DIR in
#                                        DEST, ready for its Makefile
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

# MuPDF's own Makefile builds its third-party libraries from thirdparty/,
# which Debian's "+ds" source leaves empty: they are put in from their own
# Debian sources (fetched into DIR with mupdf, freetype, harfbuzz,
# jbig2dec, openjpeg2), and the rest the tree needs is mended.
mupdf_build_tree() {
  local dir=$1 dest=$2
  rm -rf "$dest" && cp -a "$(debian_source_tree "$dir" mupdf)" "$dest"
  ln -s "$(debian_source_tree "$dir" freetype)" "$dest/thirdparty/freetype"
  ln -s "$(debian_source_tree "$dir" harfbuzz)" "$dest/thirdparty/harfbuzz"
  cp -a "$(debian_source_tree "$dir" openjpeg2)" "$dest/thirdparty/openjpeg"
  cp -a "$(debian_source_tree "$dir" jbig2dec)" "$dest/thirdparty/jbig2dec"
  (cd "$dest" && python3 "$scripts_dir/prepare_mupdf.py")
}

# Only what tarnwick uses: no colour management, scripts, HTML or e-books,
# no document writers, and the built-in fonts without their large CJK ones.
mupdf_features="-DFZ_ENABLE_ICC=0 -DFZ_ENABLE_JS=0 -DFZ_ENABLE_HTML=0 -DFZ_ENABLE_EPUB=0"
mupdf_features+=" -DFZ_ENABLE_OCR_OUTPUT=0 -DFZ_ENABLE_DOCX_OUTPUT=0 -DFZ_ENABLE_ODT_OUTPUT=0 -DTOFU -DTOFU_CJK"
