#!/usr/bin/env bash
# Soak: drops COUNT small PDFs (default 2000) into a running tarnwick at once
# and checks that every one is converted and none is lost. With a 1.5 s pause
# for each, 2000 PDFs take about 50 minutes.
# Usage: bench/soak.sh [COUNT]   (build first: bash scripts/build.sh build)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-2000}
binary=$PWD/build/tarnwick
fixture=$PWD/tests/fixtures/three_pages.pdf
[ -x "$binary" ] || { echo "build first: bash scripts/build.sh build" >&2; exit 2; }

home=$(mktemp -d)
log=$home/stdout.log
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
HOME=$home "$binary" >"$log" 2>&1 &
pid=$!
drop=$home/Pictures/tarnwick
for _ in $(seq 50); do [ -d "$drop" ] && break; sleep 0.1; done
sleep 0.5

# Write them elsewhere, then move them in together: the moves arrive as fast
# as the file system allows.
mkdir "$home/staging"
for i in $(seq "$count"); do cp "$fixture" "$home/staging/doc$i.pdf"; done
start=$(date +%s)
mv "$home/staging/"*.pdf "$drop/"
echo "dropped $count PDFs"

deadline=$((start + count * 3 + 120))
while :; do
  lines=$(wc -l <"$log")
  [ "$lines" -ge "$count" ] && break
  if [ "$(date +%s)" -gt "$deadline" ]; then
    echo "timed out with $lines of $count lines" >&2
    exit 1
  fi
  sleep 5
done

done_lines=$(grep -c '^変換完了: ' "$log" || true)
errors=$(grep -c '^Error: ' "$log" || true)
left=$(find "$drop" -maxdepth 1 -name '*.pdf' | wc -l)
pngs=$(find "$drop" -maxdepth 1 -name '*.png' | wc -l)
echo "converted $done_lines of $count in $(( $(date +%s) - start )) s; errors $errors; PDFs left $left; PNGs $pngs"
[ "$done_lines" -eq "$count" ] && [ "$errors" -eq 0 ] && [ "$left" -eq 0 ] && [ "$pngs" -eq $((count * 3)) ]
