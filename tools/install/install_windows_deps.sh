#!/bin/sh
# Installs what the Windows builds and their test under Wine need, when any
# is missing: the i386 architecture (for wine32), mingw-w64's C++ cross
# compilers for 32-bit (i686) and 64-bit (x86-64) Windows, Wine for both
# (wine32 and wine64), python3-pefile for the PE check and GNU time for the
# peak memory of the large check. Runs as root (apt-get); does nothing when
# all are present.
set -e
PACKAGES="g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64
  binutils wine wine32:i386 wine64 python3 python3-pefile time"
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
