#!/bin/sh
# Installs every Debian package Lumivane needs to build, run and test,
# skipping those already present. Runs as root on Debian 12.
# With --fuzz, also the compiler and runtime of the fuzz build (`make fuzz`).
set -eu

PACKAGES="
  build-essential g++ cmake ninja-build pkg-config make git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-log-dev libboost-filesystem-dev libboost-thread-dev
  libboost-program-options-dev libboost-regex-dev
  libssl-dev openssl ca-certificates
  libavcodec-dev libavutil-dev libswscale-dev
  libopus-dev libenet-dev libminiupnpc-dev libcurl4-openssl-dev curl
  nlohmann-json3-dev libfmt-dev
  libisal-dev glslang-tools
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  python3 iproute2 mold
  wine wine64
"

# clang and its libFuzzer runtime: only the fuzz build uses them.
FUZZ_PACKAGES="clang libclang-rt-14-dev"
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES="$PACKAGES $FUZZ_PACKAGES"
fi

missing=""
for pkg in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    "install ok installed") ;;
    *) missing="$missing $pkg" ;;
  esac
done

if [ -z "$missing" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
