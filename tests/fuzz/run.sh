#!/usr/bin/env bash
# Fuzzes the converter with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from the test suite's fixtures.
# Usage: tests/fuzz/run.sh MINUTES [JOBS]
#   MINUTES 0 runs each seed once and stops: a quick check that the harness
#   builds and runs. Findings go to build-fuzz/findings/, the grown corpus to
#   build-fuzz/corpus/; the last line sums up runs, crashes and timeouts.
set -euo pipefail
cd "$(dirname "$0")/../.."
minutes=${1:?usage: tests/fuzz/run.sh MINUTES [JOBS]}
jobs=${2:-1}
bash scripts/install-deps.sh

build=build-fuzz
CC=clang CXX=clang++ bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_SANITIZE=ON -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target convert_fuzzer

seeds="$build/seeds"
mkdir -p "$seeds" "$build/corpus" "$build/findings"
cp tests/fixtures/*.pdf "$seeds/"
# The fixtures that exist to take all the time or memory allowed would only
# slow every round down; their limits are tested by the suite.
rm -f "$seeds/runaway.pdf" "$seeds/slow.pdf" "$seeds/jpx_bomb.pdf"

fuzzer="$build/tests/fuzz/convert_fuzzer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ "$minutes" = 0 ]; then
  "$fuzzer" -runs=0 "$seeds"
  exit
fi
log="$build/findings/fuzz.log"
# Fork mode goes on after a finding and counts them: crashes, leaks and
# sanitizer reports as crashes, inputs over 30 s as timeouts.
"$fuzzer" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time=$((minutes * 60)) -timeout=30 -rss_limit_mb=4096 -max_len=262144 \
  -artifact_prefix="$build/findings/" "$build/corpus" "$seeds" 2>&1 | tee "$log" | grep -E '^#[0-9]+: ' || true
last=$(grep -E '^#[0-9]+: ' "$log" | tail -1)
echo "$last"
echo "findings: $(ls "$build/findings" | grep -cE '^(crash|leak|timeout|oom)-' || true) files in $build/findings"
