#!/bin/sh
# Runs a UPnP test program against a real gateway: miniupnpd in a network
# namespace of its own, with loopback as both its LAN and its WAN side, so
# that nothing reaches the machine's network. Where no namespace can be made
# or the firewall or the daemon fail here, says why and runs the program
# against the in-process fake gateway instead, then reports itself skipped
# (exit code 77) when that run passed.
#
# Usage: upnp_netns.sh <test program> [arguments...]
set -u

program=$1
shift

on_fake_gateway() {
  echo "upnp_netns: $1; running against the in-process fake gateway"
  if LUMIVANE_TEST_UPNP_FAKE_REASON="$1" "$program" "$@"; then
    exit 77
  fi
  exit 1
}

if [ -z "${LUMIVANE_UPNP_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    set -- unshare --net
  else
    set -- unshare --user --map-root-user --net
  fi
  if ! "$@" true 2>/dev/null; then
    on_fake_gateway "no network namespace can be made here ($*)"
  fi
  LUMIVANE_UPNP_NAMESPACE=1 exec "$@" "$0" "$program"
fi

# Inside the namespace: SSDP multicast stays on loopback.
ip link set lo up && ip link set lo multicast on && ip route add 239.255.255.250/32 dev lo src 127.0.0.1 ||
  on_fake_gateway "loopback multicast cannot be set up"
command -v miniupnpd >/dev/null && command -v upnpc >/dev/null && command -v nft >/dev/null ||
  on_fake_gateway "miniupnpd, upnpc or nft is not installed (scripts/install-deps.sh)"

work=$(mktemp -d)
daemon=""
trap '[ -n "$daemon" ] && kill "$daemon" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# The tables and chains the package's start-up script would create.
nft -f - <<'NFT' || on_fake_gateway "the firewall tables cannot be created"
table inet lumivane_upnp {
  chain forward {
    type filter hook forward priority 0; policy drop;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT

# miniupnpd 2.3.1 refuses a private or reserved ext_ip, so the WAN side gets
# a public address; it is only a label inside this namespace.
cat >"$work/miniupnpd.conf" <<'CONF'
ext_ifname=lo
ext_ip=198.20.0.1
listening_ip=lo
port=5000
secure_mode=no
enable_natpmp=no
ipv6_disable=yes
system_uptime=yes
uuid=4d7a6f61-1b3c-4e3b-9a57-5a1f0c0de001
upnp_table_name=lumivane_upnp
upnp_nat_table_name=lumivane_upnp
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 127.0.0.0/8 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF

miniupnpd -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" -d >"$work/miniupnpd.log" 2>&1 &
daemon=$!

# Health check: one mapping added and deleted through the daemon.
if ! upnpc -a 127.0.0.1 40000 40000 TCP >"$work/health.log" 2>&1 ||
  ! grep -q "is redirected to internal" "$work/health.log" ||
  ! upnpc -d 40000 TCP >>"$work/health.log" 2>&1; then
  cat "$work/health.log" "$work/miniupnpd.log"
  on_fake_gateway "miniupnpd failed its health check"
fi

echo "upnp_netns: gateway miniupnpd in a network namespace of its own"
LUMIVANE_TEST_UPNP_GATEWAY=miniupnpd "$program" "$@"
