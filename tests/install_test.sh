#!/usr/bin/env bash
# What `cmake --install` puts in place for a system install, staged under a
# DESTDIR: every file, each valid, and the installed program converting a
# dropped PDF with a home of its own and no display.
# Usage: tests/install_test.sh BUILD_DIR APP_ID FIXTURES_DIR
set -euo pipefail
build=$1
id=$2
fixtures=$3

stage=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$stage"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

for file in \
  usr/bin/tarnwick \
  usr/libexec/tarnwick/tarnwick-convert \
  "usr/share/applications/$id.desktop" \
  "etc/xdg/autostart/$id.desktop" \
  "usr/share/metainfo/$id.metainfo.xml" \
  usr/share/man/man1/tarnwick.1.gz \
  usr/lib/systemd/user/tarnwick.service \
  usr/share/doc/tarnwick/copyright \
  usr/share/doc/tarnwick/changelog.gz; do
  [ -s "$stage/$file" ] || fail "$file is not installed"
done
[ -x "$stage/usr/bin/tarnwick" ] || fail "usr/bin/tarnwick cannot be run"

# Each icon is a PNG of the size its folder names.
for size in 16 24 32 48 64 128 256; do
  icon="$stage/usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ -s "$icon" ] || fail "no ${size}x${size} icon"
  read -r width height < <(python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG"
print(*struct.unpack(">II", data[16:24]))' "$icon")
  [ "$width x $height" = "$size x $size" ] || fail "the ${size}x${size} icon is $width x $height"
done

desktop-file-validate "$stage/usr/share/applications/$id.desktop"
desktop-file-validate "$stage/etc/xdg/autostart/$id.desktop"
grep -qx "Icon=$id" "$stage/usr/share/applications/$id.desktop" || fail "the menu entry names another icon"
appstreamcli validate --no-net "$stage/usr/share/metainfo/$id.metainfo.xml" >/dev/null ||
  appstreamcli validate --no-net "$stage/usr/share/metainfo/$id.metainfo.xml"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$stage/usr/share/man/man1/tarnwick.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page has faults: $warnings"
grep -q "^ExecStart=/usr/bin/tarnwick$" "$stage/usr/lib/systemd/user/tarnwick.service" ||
  fail "the service does not start /usr/bin/tarnwick"

# The installed program, as a user with a fresh home and no desktop, turns a
# dropped PDF into pictures.
home="$stage/home"
drop="$home/Pictures/tarnwick"
mkdir -p "$home"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$stage/usr/bin/tarnwick" >"$stage/out" 2>"$stage/err" &
pid=$!
python3 "$(dirname "$0")/watching.py" "$drop" 120 "$pid" || fail "it never watched $drop: $(cat "$stage/err")"
cp "$fixtures/three_pages.pdf" "$drop/report.pdf"
for _ in $(seq 1200); do [ -s "$stage/out" ] && break; sleep 0.1; done
expected="変換完了: $drop/report.pdf"
[ "$(cat "$stage/out")" = "$expected" ] || fail "printed '$(cat "$stage/out")', not '$expected'"
for page in 1 2 3; do [ -s "$drop/report_$page.png" ] || fail "no page $page"; done
[ ! -e "$drop/report.pdf" ] || fail "the PDF is still there"
echo "installed: every file in place and valid; the installed program converts"
