#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Does nothing when all are
# present, so it also works offline.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git clang-16 libclang-rt-16-dev
  llvm-16  # llvm-symbolizer-16: symbolized sanitizer reports of the Fuzz build
  lld  # the linker of g++ builds: sanitized test programs link about four times faster
  # libraries
  libfmt-dev libssl-dev libgnutls28-dev libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev
  libsqlite3-dev libprotobuf-dev protobuf-compiler liblwip-dev libminiupnpc-dev libnatpmp-dev
  libsecp256k1-dev libsodium-dev libc-ares-dev prometheus-cpp-dev zlib1g-dev libzstd-dev
  libxxhash-dev libglfw3-dev libimgui-dev libmd4c-dev libpng-dev libgl-dev
  libx11-dev libxtst-dev  # the window tests: pixels read and clicks sent under Xvfb
  libayatana-appindicator3-dev  # the tray's status-bar menu (GTK 3, exported over D-Bus)
  libpugixml-dev  # the gateway's device description, read without DTD or entity expansion
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl  # `openssl speed`: the reference figures of bench/quic_crypto; `openssl kdf`: the derived-keys check
  stress-ng  # a loaded machine for the timing checks of the test suite
  iperf3  # the TCP figures of bench/tunnel
  python3  # the datagram path test's UDP sender; the exit rig's HTTP server and half-closing client
  # test fixtures and system tools the daemon runs
  ipset  # the authentication check of the node settings runs /usr/sbin/ipset version
  sqlite3 dnsmasq-base nftables xvfb xauth libgl1-mesa-dri fonts-dejavu-core fonts-dejavu-extra fonts-symbola iproute2 iputils-ping procps tzdata
  traceroute bind9-dnsutils  # the exit node's rig tests: hops and DNS answers through the exit
  ca-certificates
  ethtool  # veth offload switches of the QUIC segmentation tests
  dbus-bin libglib2.0-bin  # the tray's menu tests: a private session bus (dbus-run-session) read with gdbus
  xclip  # the tray tests read what a tap put on the clipboard
  miniupnpd-nftables miniupnpc natpmpc  # UPnP IGD and NAT-PMP gateway tests (started by the tests only)
  curl  # the control plane's whole-system test: the controller's request to the agent's proxy; downloads through the exit rig
  systemd  # systemd-analyze: the test of the installed unit "vantle-agent.service"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "${1:-}" = "--check" ]; then
  echo "missing packages: ${missing[*]}" >&2
  exit 1
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
# Package scripts may start daemons (miniupnpd); the tests start their own, so none is
# started here: a policy-rc.d that refuses every start, kept only for this install.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
fi
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
[ "$own_policy" -eq 0 ] || "${sudo_cmd[@]}" rm -f "$policy"
if command -v systemctl >/dev/null && systemctl list-unit-files miniupnpd.service >/dev/null 2>&1; then
  "${sudo_cmd[@]}" systemctl disable --now miniupnpd.service >/dev/null 2>&1 || true
fi
