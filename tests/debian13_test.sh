#!/usr/bin/env bash
# Debian 13, in a root of its own (debootstrap, kept in ROOT for the next
# run): the Debian 12 package installs there with plain apt, and the
# tarnwick it installs converts a PDF dropped into its folder, its pages
# pixel for pixel as Debian 12's mutool draws them; then the source tree is
# built there as the README says (warnings as errors) and its test suite
# run. Needs root; the root's mounts are undone and whatever it started
# there is ended, whatever happens.
# Usage: tests/debian13_test.sh DEB FIXTURES ROOT
set -euo pipefail
deb=$(realpath "$1")
fixtures=$(realpath "$2")
root=$(realpath -m "$3")
source_tree=$(cd "$(dirname "$0")/.." && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: a Debian 13 root needs root"
  exit 0
fi
if [ "$(. /etc/os-release && echo "$VERSION_CODENAME")" = trixie ]; then
  echo "SKIP: this machine is Debian 13 itself, where the suite above has run"
  exit 0
fi
# Nothing is ever removed through a mount left over from a run cut short.
if findmnt -rn -o TARGET | grep -q "^$root/"; then
  fail "something is still mounted under $root: $(findmnt -rn -o TARGET | grep "^$root/" | paste -sd' ')"
fi
started=$SECONDS

if [ ! -f "$root/.made" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -q --no-install-recommends debootstrap >/dev/null
  rm -rf "$root"
  mkdir -p "$root"
  echo "Making a Debian 13 root in $root"
  debootstrap --variant=minbase trixie "$root" http://deb.debian.org/debian >"$root.log" 2>&1 ||
    fail "debootstrap: $(tail -3 "$root.log")"
  touch "$root/.made"
  echo "made in $((SECONDS - started)) s"
fi

# On every way out: whatever runs in the root is ended (tarnwick, a test's
# Xvfb or D-Bus), so that nothing holds its mounts, which are then undone.
mounted=()
reference=""
clean_up() {
  local p i
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" 2>/dev/null || true
  done
  mounted=()
  [ -z "$reference" ] || rm -rf "$reference"
}
trap clean_up EXIT
for m in proc sys dev dev/pts dev/shm; do
  mkdir -p "$root/$m"
  mount --bind "/$m" "$root/$m"
  mounted+=("$root/$m")
done

# Commands in the root, with an environment of their own.
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

grep -q trixie "$root/etc/os-release" || fail "the root is not Debian 13"
cp "$deb" "$root/tmp/tarnwick.deb"
in_root apt-get update -q >/dev/null
in_root apt-get install -y -q --no-install-recommends /tmp/tarnwick.deb >"$root/tmp/install.log" 2>&1 ||
  fail "apt cannot install the package on Debian 13: $(grep -E '^ |E:' "$root/tmp/install.log" | head -5)"
echo "installed on $(in_root cat /etc/debian_version): $(in_root dpkg-query -W -f='${Package} ${Version}' tarnwick)"

home=/tmp/tarnwick-home
rm -rf "${root:?}$home"
mkdir -p "$root$home"
# Started by chroot itself, not through in_root, so that $! is tarnwick.
chroot "$root" env -i PATH=/usr/bin:/bin HOME=$home LANG=C.UTF-8 /usr/bin/tarnwick \
  >"$root/tmp/stdout" 2>"$root/tmp/stderr" &
pid=$!
drop=$root$home/Pictures/tarnwick
for _ in $(seq 600); do [ -d "$drop" ] && break; sleep 0.1; done
[ -d "$drop" ] || fail "tarnwick made no drop folder: $(cat "$root/tmp/stderr")"
sleep 1
cp "$fixtures/three_pages.pdf" "$drop/report.pdf"
for _ in $(seq 1200); do [ -s "$root/tmp/stdout" ] && break; sleep 0.1; done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
line=$(cat "$root/tmp/stdout")
[ "$line" = "変換完了: $home/Pictures/tarnwick/report.pdf" ] || fail "line: '$line'; stderr: $(cat "$root/tmp/stderr")"

# Drawn as Debian 12's mutool draws them: the package carries its MuPDF.
reference=$(mktemp -d)
mutool draw -q -r 144 -c rgb -o "$reference/page_%d.png" "$fixtures/three_pages.pdf"
/usr/bin/python3 - "$drop" "$reference" <<'PY'
import sys
from PIL import Image
drop, reference = sys.argv[1:]
for n in (1, 2, 3):
    ours = Image.open(f"{drop}/report_{n}.png").convert("RGB")
    theirs = Image.open(f"{reference}/page_{n}.png").convert("RGB")
    if ours.size != theirs.size or ours.tobytes() != theirs.tobytes():
        sys.exit(f"FAIL: page {n} differs from mutool's")
print("3 pages, each identical to mutool's")
PY
in_root apt-get purge -y -q tarnwick >/dev/null
echo "PASS: the Debian 12 package installs and converts on Debian 13 ($((SECONDS - started)) s so far)"

# The source tree as a fresh clone holds it, over the build tree of the last
# run; built and tested as the README says.
git -C "$source_tree" rev-parse --git-dir >/dev/null 2>&1 || fail "$source_tree is not a git checkout"
mkdir -p "$root/src"
find "$root/src" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
git -C "$source_tree" ls-files -z --cached --others --exclude-standard |
  (cd "$source_tree" && tar --null -T - -cf -) | tar -C "$root/src" -xf -
jobs=$(nproc)
in_root bash -c "cd /src && bash scripts/install-deps.sh >/tmp/install-deps.log 2>&1" ||
  fail "installing what the build needs: $(tail -5 "$root/tmp/install-deps.log")"
echo "the build's dependencies installed ($((SECONDS - started)) s so far)"
in_root bash -c "cd /src && bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON" ||
  fail "the source does not build on Debian 13"
echo "built with $(in_root g++ --version | head -1), MuPDF $(in_root dpkg-query -W -f='${Version}' libmupdf-dev) ($((SECONDS - started)) s so far)"
in_root ctest --test-dir /src/build --output-on-failure -j "$jobs" || fail "the test suite fails on Debian 13"
echo "PASS: the source builds and its suite passes on Debian 13 ($((SECONDS - started)) s in all)"
