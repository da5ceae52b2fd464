#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Does nothing when all of them are present.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # MuPDF: Debian 12 ships static archives that do not declare their own
  # dependencies, so every library they call into is named here; Debian 13
  # ships a shared library, and of these only OpenJPEG's archive is used.
  libmupdf-dev
  libfreetype-dev libharfbuzz-dev libjbig2dec0-dev libjpeg-dev
  libopenjp2-7-dev libmujs-dev libgumbo-dev zlib1g-dev
  # the PNG encoder: zlib for checksums, ISA-L for fast deflate
  libisal-dev
  # the PDF engine's system-call allow-list
  libseccomp-dev
  # tests and benchmarks; cjpeg makes the JPEG fixtures; bindfs shows a
  # folder through a user-space file system, as a network share is seen
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 mupdf-tools libjpeg-turbo-progs bindfs
  # the converter's fuzzing harness: clang and its libFuzzer
  clang libclang-rt-dev
  # the Debian package and the checks of what it installs (systemd-analyze
  # verifies its user service); the icon's font
  dpkg-dev lintian desktop-file-utils appstream man-db systemd fonts-dejavu-core
  # a Debian 13 root of its own, where the package must install too
  debootstrap
  # tray: Qt 6, the opener its menu runs, and a virtual desktop with its own
  # D-Bus session for tests
  qt6-base-dev libxcb1-dev xdg-utils xvfb xauth dbus-daemon dbus-bin
  # bench/make_data.py: builds photo and scan PDFs
  python3-pil img2pdf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
