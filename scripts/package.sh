#!/usr/bin/env bash
# Builds the Debian package in Release, with Debian's hardening flags, and
# leaves it as dist/tarnwick_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
export LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
# A fresh tree each time, so that the flags above are the ones it is built with.
rm -rf build-package
bash scripts/build.sh build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF
rm -f dist/tarnwick_*.deb
(cd build-package && cpack -G DEB >/dev/null)
ls dist/tarnwick_*.deb
