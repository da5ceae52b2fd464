#!/usr/bin/env bash
# The Debian package: lintian reports nothing above information (what is
# overridden says why in its override file), it depends on the opener its
# menu runs, and, where this runs as root,
# it installs with apt-get, converts, keeps to one instance, and removes and
# purges cleanly.
# Usage: tests/package_test.sh DEB FIXTURES_DIR
set -euo pipefail
deb=$(realpath "$1")
fixtures=$(realpath "$2")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "lintian:"
lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v "running with root privileges" || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports errors or warnings"

# "フォルダを開く" runs xdg-open, which a minimal system may lack.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -qx ' *xdg-utils' ||
  fail "the package does not depend on xdg-utils: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Recommends | tr ',' '\n' | grep -qx ' *qt6-wayland' ||
  fail "the package does not recommend qt6-wayland: $(dpkg-deb -f "$deb" Recommends)"
dpkg-deb -f "$deb" Suggests | tr ',' '\n' | grep -qx ' *gnome-shell-extension-appindicator' ||
  fail "the package does not suggest gnome-shell-extension-appindicator: $(dpkg-deb -f "$deb" Suggests)"

# What is linked in statically is named by its very source (Built-Using),
# and none of its shared libraries is depended on. Debian 12 ships MuPDF as
# archives: MuPDF, OpenJPEG, MuJS and Gumbo are all linked in. Debian 13
# ships it shared: only OpenJPEG is, and the package depends on MuPDF.
built_using=$(dpkg-deb -f "$deb" Built-Using)
echo "Built-Using: $built_using"
depends=$(dpkg-deb -f "$deb" Depends)
if dpkg -L libmupdf-dev | grep -q '/libmupdf\.a$'; then
  linked_in=(libmupdf-dev libopenjp2-7-dev libmujs-dev libgumbo-dev)
  case "$depends" in
    *libmupdf* | *libmujs* | *libgumbo*) fail "the package depends on a library it links in: $depends" ;;
  esac
else
  linked_in=(libopenjp2-7-dev)
  case "$depends" in
    *libmupdf*) ;;
    *) fail "the package does not depend on the MuPDF it links to: $depends" ;;
  esac
fi
for dev in "${linked_in[@]}"; do
  source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$dev")
  case ", $built_using," in
    *", $source,"*) ;;
    *) fail "Built-Using does not name $source, which $dev was built from: '$built_using'" ;;
  esac
done
[ "$(echo "$built_using" | tr ',' '\n' | grep -c .)" -eq "${#linked_in[@]}" ] ||
  fail "Built-Using names more than is linked in: '$built_using'"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing the package needs root"
  exit 0
fi
id=$(dpkg-deb --contents "$deb" | sed -n 's|.*/usr/share/applications/\(.*\)\.desktop$|\1|p')
[ -n "$id" ] || fail "the package has no menu entry"
if dpkg -s tarnwick >/dev/null 2>&1; then fail "tarnwick is installed already; not touching it"; fi
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  apt-get purge -y -q tarnwick >/dev/null 2>&1 || true
}
trap cleanup EXIT

apt-get install -y -q "$deb" >/dev/null
for file in /usr/bin/tarnwick "/usr/share/applications/$id.desktop" "/etc/xdg/autostart/$id.desktop" \
  "/usr/share/metainfo/$id.metainfo.xml" /usr/share/man/man1/tarnwick.1.gz \
  /usr/lib/systemd/user/tarnwick.service "/usr/share/icons/hicolor/256x256/apps/$id.png"; do
  [ -e "$file" ] || fail "$file is not installed"
done

systemd-analyze verify /usr/lib/systemd/user/tarnwick.service || fail "the user service does not verify"

# Installed, as a user with a fresh home and no desktop: converts, and a
# second start for the same folder ends at once with status 0.
home="$work/home"
drop="$home/Pictures/tarnwick"
mkdir -p "$home"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" tarnwick >"$work/out" 2>"$work/err" &
pids+=($!)
python3 "$(dirname "$0")/watching.py" "$drop" 120 "${pids[0]}" || fail "it never watched $drop: $(cat "$work/err")"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" timeout 120 tarnwick >/dev/null 2>"$work/err2"
status=$?
set -e
[ "$status" -eq 0 ] || fail "a second start ended with status $status"
grep -q "already running" "$work/err2" || fail "a second start did not say why it ended: $(cat "$work/err2")"
cp "$fixtures/three_pages.pdf" "$drop/report.pdf"
for _ in $(seq 1200); do [ -s "$work/out" ] && break; sleep 0.1; done
[ "$(cat "$work/out")" = "変換完了: $drop/report.pdf" ] || fail "printed '$(cat "$work/out")'"
kill "${pids[0]}"

apt-get remove -y -q tarnwick >/dev/null
[ ! -e /usr/bin/tarnwick ] || fail "/usr/bin/tarnwick is still there after removing"
apt-get purge -y -q tarnwick >/dev/null
[ ! -e "/etc/xdg/autostart/$id.desktop" ] || fail "the autostart entry is still there after purging"
if dpkg -s tarnwick >/dev/null 2>&1; then fail "dpkg still knows tarnwick after purging"; fi
echo "package: lintian clean, installed, converted, one instance, removed and purged"
