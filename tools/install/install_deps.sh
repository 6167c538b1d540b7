#!/bin/sh
# Installs the Debian packages the build, the tests and the tools need, when
# any is missing. Runs as root (apt-get); does nothing when all are present.
#
#   sh tools/install/install_deps.sh          the build, the tests, the tools
#   sh tools/install/install_deps.sh bench    the same and the Python peers `make bench`
#                                     measures us against
set -e
PACKAGES="cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev \
libelf-dev nlohmann-json3-dev libtiff-dev python3 \
python3-dev pybind11-dev python3-numpy python3-pytest python3-hypothesis python3-matplotlib python3-scipy python3-tifffile python3-distributed \
python3-pip python3-venv python3-setuptools python3-wheel chromium chromium-driver python3-selenium"
if [ "${1:-}" = bench ]; then
  PACKAGES="$PACKAGES python3-numpy python3-tifffile python3-multipletau"
fi
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
