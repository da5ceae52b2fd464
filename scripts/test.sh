#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# once as shipped, once under AddressSanitizer and UndefinedBehaviorSanitizer;
# then builds the Debian package and checks it (lintian; installing and
# removing it where this runs as root); on Debian 12 as root, in a Debian 13
# root of its own made with debootstrap, installs that package and converts
# with it, then builds the source there and runs its test suite;
# cross-builds the Windows program and its installer and runs their tests
# under Wine; last, runs the converter's fuzzing harness once over its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

echo "== normal build"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build"
bash scripts/build.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_WERROR=ON \
  -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== Debian package"
bash scripts/package.sh
bash tests/package_test.sh dist/tarnwick_*.deb tests/fixtures

echo "== Debian 13: the Debian 12 package installed there, and the source built and tested there"
bash tests/debian13_test.sh dist/tarnwick_*.deb tests/fixtures build-debian13/root

echo "== Windows program and installer, their tests under Wine"
bash scripts/build-windows.sh
bash scripts/package-windows.sh
ctest --test-dir build-windows --output-on-failure -j "$jobs"

echo "== fuzzing harness, once over its seeds"
bash tests/fuzz/run.sh 0
