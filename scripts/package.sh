#!/usr/bin/env bash
# Builds the Debian package in Release, with Debian's hardening flags, and
# leaves it as dist/tarnwick_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The folders the package makes take their modes from the umask: a user's
# 002 (Debian's, with a group of one's own) would make them group-writable.
umask 022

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
deb=$(ls dist/tarnwick_*.deb)

# The libraries linked in statically are named with their source versions
# (Built-Using), so that a security update of one of them shows that tarnwick
# must be rebuilt. CPack has no such field: it is added to the built package.
built_using=$(
  sed -n -E 's/^(MUPDF_THIRD_LIBRARY|[A-Z0-9]+_STATIC_LIBRARY):FILEPATH=//p' build-package/CMakeCache.txt |
    grep -v -- '-NOTFOUND$' | while read -r archive; do
      # MuPDF is built here, from Debian's source of the version it records.
      if [ -f "$(dirname "$archive")/../version" ]; then
        echo "mupdf (= $(cat "$(dirname "$archive")/../version"))"
        continue
      fi
      owner=$(dpkg-query -S "$(realpath "$archive")" | cut -d: -f1)
      [ -n "$owner" ] || { echo "no package has $archive" >&2; exit 1; }
      dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "$owner"
    done | sort -u | paste -sd, | sed 's/,/, /g'
)
[ -n "$built_using" ] || { echo "cannot tell which packages the static libraries come from" >&2; exit 1; }
unpacked=build-package/unpacked-deb
rm -rf "$unpacked"
dpkg-deb -R "$deb" "$unpacked"
sed -i "/^Depends:/a Built-Using: $built_using" "$unpacked/DEBIAN/control"
dpkg-deb --root-owner-group -b "$unpacked" "$deb" >/dev/null
rm -rf "$unpacked"
echo "$deb"
