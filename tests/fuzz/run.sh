#!/usr/bin/env bash
# Fuzzes the converter with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from the test suite's fixtures; then
# what the watcher reads of the engine (its channel, and the page check),
# from their seeds in tests/fuzz/seeds/, a quarter of the time each.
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
root=$PWD
# shellcheck source=scripts/debian-sources.sh
. scripts/debian-sources.sh

# MuPDF and the libraries it parses with (FreeType, HarfBuzz, jbig2dec,
# OpenJPEG), built from Debian's sources of the versions tarnwick ships,
# with the features of the Windows build, and with coverage for libFuzzer
# and AddressSanitizer: Debian's archives have neither, and the fuzzer
# would be blind inside them. Built once, into $build/cache/prefix.
build_mupdf() {
  local cache=$root/$build/cache
  local prefix=$cache/prefix
  [ -f "$prefix/.mupdf" ] && return
  echo "== MuPDF with coverage and AddressSanitizer (about ten minutes, once)"
  fetch_debian_sources "$cache/src" mupdf freetype harfbuzz jbig2dec openjpeg2
  local m=$cache/mupdf
  mupdf_build_tree "$cache/src" "$m"
  local instrument="-g -fno-omit-frame-pointer -fsanitize=address -fsanitize=fuzzer-no-link"
  make -C "$m" -j"$(nproc)" OS=Linux build=release CC=clang CXX=clang++ \
    USE_SYSTEM_ZLIB=yes USE_SYSTEM_LIBJPEG=yes USE_SYSTEM_LCMS2=yes USE_SYSTEM_MUJS=yes USE_SYSTEM_GUMBO=yes \
    HAVE_X11=no HAVE_GLUT=no HAVE_CURL=no \
    XCFLAGS="$mupdf_features $instrument" libs >"$cache/mupdf.log" 2>&1 || { tail -40 "$cache/mupdf.log"; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$m"/build/release/libmupdf.a "$m"/build/release/libmupdf-third.a "$prefix/lib/"
  rm -rf "$prefix/include/mupdf" && cp -a "$m/include/mupdf" "$prefix/include/"
  rm -rf "$m"
  touch "$prefix/.mupdf"
}
build_mupdf

CC=clang CXX=clang++ bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_SANITIZE=ON -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF \
  -DTARNWICK_MUPDF_PREFIX="$root/$build/cache/prefix" \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target convert_fuzzer channel_fuzzer page_check_fuzzer

seeds="$build/seeds"
mkdir -p "$seeds" "$build/corpus" "$build/findings"
cp tests/fixtures/*.pdf "$seeds/"
# The fixtures that exist to take all the time or memory allowed would only
# slow every round down; their limits are tested by the suite.
rm -f "$seeds/runaway.pdf" "$seeds/slow.pdf" "$seeds/jpx_bomb.pdf" "$seeds/page_bomb.pdf"

# For a real run, a few real documents as well: Debian's own PDFs (fetched
# with apt-get download, not installed), of the sizes the fuzzer may grow
# inputs to.
real_documents() {
  local dir=$build/cache/documents
  mkdir -p "$dir"
  [ -f "$dir/.fetched" ] || (
    cd "$dir"
    apt-get download -q asymptote-doc r-doc-pdf >/dev/null
    for deb in *.deb; do dpkg-deb -x "$deb" unpacked; done
    cp unpacked/usr/share/doc/asymptote/asyRefCard.pdf unpacked/usr/share/doc/asymptote/CAD.pdf \
      unpacked/usr/share/R/doc/manual/R-data.pdf .
    rm -rf unpacked ./*.deb && touch .fetched
  )
  find "$dir" -name '*.pdf' -size -4M -exec cp {} "$seeds/" \;
}
[ "$minutes" = 0 ] || real_documents

fuzzer="$build/tests/fuzz/convert_fuzzer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ "$minutes" = 0 ]; then
  "$fuzzer" -runs=0 "$seeds"
  for target in channel page_check; do
    "$build/tests/fuzz/${target}_fuzzer" -runs=0 "tests/fuzz/seeds/${target%_check}"
  done
  exit
fi
# The watcher's side: a quarter of the time each, at least a minute.
for target in channel page_check; do
  mkdir -p "$build/corpus-$target"
  "$build/tests/fuzz/${target}_fuzzer" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time=$(( (minutes * 60 / 4) > 60 ? minutes * 60 / 4 : 60 )) -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$target-" "$build/corpus-$target" "tests/fuzz/seeds/${target%_check}" \
    >"$build/findings/$target.log" 2>&1 || true
  echo "$target: $(grep -E '^#[0-9]+: ' "$build/findings/$target.log" | tail -1)"
done
log="$build/findings/fuzz.log"
# Fork mode goes on after a finding and counts them: crashes, leaks and
# sanitizer reports as crashes, inputs over 30 s as timeouts.
"$fuzzer" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time=$((minutes * 60)) -timeout=30 -rss_limit_mb=4096 -max_len=4194304 \
  -artifact_prefix="$build/findings/" "$build/corpus" "$seeds" 2>&1 | tee "$log" | grep -E '^#[0-9]+: ' || true
last=$(grep -E '^#[0-9]+: ' "$log" | tail -1)
echo "$last"
echo "findings: $(ls "$build/findings" | grep -cE '^([a-z_]+-)?(crash|leak|timeout|oom)-' || true) files in $build/findings"
