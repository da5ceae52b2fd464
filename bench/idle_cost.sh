#!/usr/bin/env bash
# What an idle tarnwick costs while it lists a drop folder on a user-space
# file system every 2 s: the drop folder is a bindfs mount (root, FUSE)
# holding PAGES page files (default 1000), and tarnwick's own processor
# time (user and system, from /proc) is read over SECONDS (default 60),
# after it has settled; the bindfs server's time is given beside it, as the
# file system's share. Then the same on a plain folder, which is not listed.
# Usage: sudo bench/idle_cost.sh [PAGES] [SECONDS]   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
pages=${1:-1000}
seconds=${2:-60}
binary=${TARNWICK:-$PWD/build/tarnwick}
[ -x "$binary" ] || { echo "build first: bash scripts/build.sh build" >&2; exit 2; }
command -v bindfs >/dev/null || { echo "needs bindfs" >&2; exit 2; }
ticks=$(getconf CLK_TCK)

# Processor seconds of process $1 so far: user and system time.
cpu() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }

measure() {  # $1: label, $2: "fuse" or "plain"
  local home share drop pid server=""
  home=$(mktemp -d)
  share=$home/share
  drop=$home/Pictures/tarnwick
  mkdir -p "$share" "$drop"
  for i in $(seq "$pages"); do : >"$share/page_$i.png"; done
  if [ "$2" = fuse ]; then
    bindfs "$share" "$drop"
    server=$(pgrep -n -f "bindfs $share") || true
  else
    mv "$share"/* "$drop/"
  fi
  HOME=$home "$binary" >/dev/null 2>"$home/stderr" &
  pid=$!
  sleep 5
  local before server_before=0 after server_after=0
  before=$(cpu "$pid")
  [ -n "$server" ] && server_before=$(cpu "$server")
  sleep "$seconds"
  after=$(cpu "$pid")
  [ -n "$server" ] && server_after=$(cpu "$server")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  [ "$2" = fuse ] && umount "$drop"
  printf '%-28s tarnwick %6.3f s of processor time in %s s' "$1" "$(awk "BEGIN { print $after - $before }")" "$seconds"
  [ -n "$server" ] && printf '; bindfs %6.3f s' "$(awk "BEGIN { print $server_after - $server_before }")"
  echo
  grep -h 'looked at' "$home/stderr" || true
  rm -rf "$home"
}

measure "listed (FUSE, $pages files)" fuse
measure "not listed (plain folder)" plain
