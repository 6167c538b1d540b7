#!/bin/sh
# Installs what the 32-bit Windows build and its test under Wine need, when
# any is missing: the i386 architecture (for wine32), mingw-w64's C++ cross
# compiler, Wine, and python3-pefile for the PE check. Runs as root
# (apt-get); does nothing when all are present.
set -e
PACKAGES="g++-mingw-w64-i686 binutils-mingw-w64-i686 binutils wine wine32:i386 python3 python3-pefile"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
update=""
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
  update=yes
fi
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && [ -z "$update" ] && exit 0
[ -n "$missing" ] && echo "installing:$missing"
$SUDO apt-get update -qq
[ -z "$missing" ] && exit 0
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
