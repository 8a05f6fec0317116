#!/bin/sh
# Installs every Debian package Lumivane needs to build, run and test,
# skipping those already present. Runs as root on Debian 12.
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
  libexpat1-dev
  libisal-dev glslang-tools
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  python3 iproute2 mold
  miniupnpc miniupnpd miniupnpd-nftables nftables
  wine wine64
  chromium fonts-dejavu-core
"

# The browser tests run under Node.js: Debian's nodejs and npm are installed
# only where no node or npm is there, never over a Node already installed.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES="$PACKAGES nodejs"
fi
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES="$PACKAGES npm"
fi

# clang with its sanitizer and libFuzzer runtimes: the sanitizer builds of
# `make test` and the fuzz build compile with it.
PACKAGES="$PACKAGES clang libclang-rt-14-dev"

# The UPnP tests run miniupnpd inside a network namespace of their own; the
# system's own daemon must never run on the machine's interfaces.
fail_if_system_miniupnpd_runs() {
  for comm in /proc/[0-9]*/comm; do
    [ "$(cat "$comm" 2>/dev/null)" = miniupnpd ] || continue
    pid=$(basename "$(dirname "$comm")")
    if [ "$(readlink /proc/"$pid"/ns/net)" = "$(readlink /proc/1/ns/net)" ]; then
      echo "install-deps: miniupnpd (pid $pid) runs outside a test's network namespace; stop it and disable its service" >&2
      exit 1
    fi
  done
}

missing=""
for pkg in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    "install ok installed") ;;
    *) missing="$missing $pkg" ;;
  esac
done

if [ -z "$missing" ]; then
  fail_if_system_miniupnpd_runs
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || apt-get update
# miniupnpd's package would start the daemon on the machine's interfaces:
# its start-up is answered "no" and service starts are denied while installing.
echo "miniupnpd miniupnpd/start_daemon boolean false" | debconf-set-selections
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl disable --now miniupnpd >/dev/null 2>&1 || true
fi
update-rc.d miniupnpd disable >/dev/null 2>&1 || true
fail_if_system_miniupnpd_runs
