#!/usr/bin/env bash
# Builds the Windows installer, dist/tarnwick-<version>-setup.exe, with NSIS:
# cross-builds the programs first (scripts/build-windows.sh) where they are
# not built yet.
# Signing: with TARNWICK_SIGN_PKCS12 naming a PKCS#12 file (its password in
# TARNWICK_SIGN_PASSWORD), the installer and its uninstaller are signed with
# osslsigncode, and timestamped by TARNWICK_SIGN_TIMESTAMP (a URL; DigiCert's
# unless set, none if empty); without it they are built unsigned, and the
# script says so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/debian-sources.sh
. scripts/debian-sources.sh

needed=(nsis)
[ -n "${TARNWICK_SIGN_PKCS12:-}" ] && needed+=(osslsigncode)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  need_root apt-get update -q
  need_root apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build=$root/build-windows
[ -f "$build/tarnwick.exe" ] && [ -f "$build/tarnwick-convert.exe" ] || bash scripts/build-windows.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
publisher=$(sed -n 's/^TARNWICK_PUBLISHER:STRING=//p' "$build/CMakeCache.txt")
mkdir -p dist
out=$root/dist/tarnwick-$version-setup.exe
rm -f "$out"

sign=()
if [ -n "${TARNWICK_SIGN_PKCS12:-}" ]; then
  # The password goes through the environment, not a command line others can read.
  export TARNWICK_SIGN_PKCS12 TARNWICK_SIGN_PASSWORD
  export TARNWICK_SIGN_TIMESTAMP=${TARNWICK_SIGN_TIMESTAMP-http://timestamp.digicert.com}
  signer=$root/build-windows/sign.sh
  cat > "$signer" <<'SIGN'
#!/bin/sh
set -e
osslsigncode sign -pkcs12 "$TARNWICK_SIGN_PKCS12" -readpass /dev/stdin -n tarnwick -h sha256 \
  ${TARNWICK_SIGN_TIMESTAMP:+-t "$TARNWICK_SIGN_TIMESTAMP"} -in "$1" -out "$1.signed" <<PASS
$TARNWICK_SIGN_PASSWORD
PASS
mv "$1.signed" "$1"
SIGN
  chmod 700 "$signer"
  sign=("-DSIGN=$signer \"%1\"")
fi

# The script is UTF-8 (its Japanese texts); a warning, such as a text missing
# in one language, fails the build.
makensis -V2 -WX -INPUTCHARSET UTF8 -DVERSION="$version" -DPUBLISHER="$publisher" -DPROGRAMS="$build" \
  -DICON="$root/app/icon/tarnwick.ico" -DOUTFILE="$out" "${sign[@]}" app/windows/tarnwick.nsi
if [ ${#sign[@]} -eq 0 ]; then
  echo "unsigned: set TARNWICK_SIGN_PKCS12 (and TARNWICK_SIGN_PASSWORD) to sign; Windows SmartScreen warns of unsigned installers"
fi
ls -la "$out"
