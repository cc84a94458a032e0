#!/usr/bin/env bash
# Tunnel figures in one run, between two network namespaces joined by a veth pair:
# iperf3 TCP for 10 s and `ping -c 200 -i 0.01` over the raw veth, then over the
# reference tunnel (bench/tunnel_ref), then through dp-tun0 of two `p2p-testnode agent`s
# (high_throughput: the stream path) when p2p-testnode is built. Prints one row per path,
# the stream path's ratios to the other two and its hand-offs per packet: the context
# switches of both agents' threads during its row (TCP, then the pings) over the
# packets A's agent read from dp-tun0. Needs root, iperf3 and a Release build with the
# benchmarks:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTLE_BUILD_BENCH=ON
#   ninja -C build/release vantle-tunnel-ref p2p-testnode
#   bench/tunnel/tunnel_bench.sh [build/release]
set -euo pipefail

build=${1:-build/release}
ref="$build/bench/tunnel_ref/vantle-tunnel-ref"
testnode="$build/cmd/p2p-testnode/p2p-testnode"
[[ -x "$ref" ]] || { echo "no $ref: build vantle-tunnel-ref first" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is missing (scripts/install-deps.sh)" >&2; exit 1; }

ns_a="tbench-a-$$"
ns_b="tbench-b-$$"
veth_a=10.97.0.1
veth_b=10.97.0.2
tun_a=10.98.0.1
tun_b=10.98.0.2
dp_a=10.99.0.1
dp_b=10.99.0.2
key=000102030405060708090a0b0c0d0e0f
port=47100
pids=()

roots=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for r in "${roots[@]}"; do rm -rf "$r"; done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
}
trap cleanup EXIT

in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }

ip netns add "$ns_a"
ip netns add "$ns_b"
in_a ip link set lo up
in_b ip link set lo up
in_a ip link add va type veth peer name vb netns "$ns_b"
in_a ip addr add "$veth_a/24" dev va
in_b ip addr add "$veth_b/24" dev vb
in_a ip link set va up
in_b ip link set vb up

# The reference tunnel: a TUN device in each namespace, its packets sealed over the veth.
for side in a b; do
  if [[ $side == a ]]; then ns=$ns_a; addr=$tun_a; local_ip=$veth_a; remote_ip=$veth_b; id=1
  else ns=$ns_b; addr=$tun_b; local_ip=$veth_b; remote_ip=$veth_a; id=2; fi
  ip netns exec "$ns" ip tuntap add dev tref0 mode tun
  ip netns exec "$ns" ip addr add "$addr/24" dev tref0
  ip netns exec "$ns" ip link set tref0 mtu 1400 up
  ip netns exec "$ns" "$ref" --tun tref0 --local "$local_ip:$port" --remote "$remote_ip:$port" \
    --key "$key" --id "$id" >/dev/null &
  pids+=($!)
done

# Waits (bounded) until `ping` from A reaches the address.
reachable() {
  for _ in $(seq 1 50); do
    if in_a ping -c 1 -W 1 "$1" >/dev/null 2>&1; then return 0; fi
  done
  return 1
}

# "<Mbit/s>": iperf3 TCP from A to the address in B for 10 s (the receiver's figure).
tcp_rate() {
  in_b iperf3 -s -1 -B "$1" >/dev/null 2>&1 &
  local server=$!
  local out=""
  for _ in $(seq 1 50); do
    if out=$(in_a iperf3 -c "$1" -t 10 -f m 2>/dev/null); then break; fi
    out=""
  done
  wait "$server" 2>/dev/null || true
  awk '/receiver/ { for (i = 1; i < NF; i++) if ($(i+1) == "Mbits/sec") v = $i } END { print (v == "" ? "n/a" : v) }' \
    <<<"$out"
}

# "<min>/<avg>/<max>/<mdev>" in ms of 200 pings 10 ms apart.
ping_rtt() {
  in_a ping -c 200 -i 0.01 -q "$1" | awk -F' = ' '/rtt|round-trip/ { split($2, v, " "); print v[1] }'
}

last_rate=""
row() {
  local name=$1 addr=$2
  last_rate="n/a"
  reachable "$addr" || { printf '%-16s unreachable\n' "$name"; return; }
  local rtt
  last_rate=$(tcp_rate "$addr")
  rtt=$(ping_rtt "$addr")
  printf '%-16s tcp %10s Mbit/s   ping min/avg/max/mdev %s ms\n' "$name" "$last_rate" "$rtt"
}

# Two agents, each the other's neighbour over the veth, in high_throughput mode.
start_agents() {
  local root_a root_b id_a id_b
  root_a=$(mktemp -d) root_b=$(mktemp -d)
  roots+=("$root_a" "$root_b")
  id_a=$(in_a "$testnode" agent-id --root "$root_a")
  id_b=$(in_b "$testnode" agent-id --root "$root_b")
  # Not through in_a/in_b: $! is then the agent itself, whose threads are counted.
  ip netns exec "$ns_a" "$testnode" agent --root "$root_a" --port 4501 --tun "$dp_a/24" \
    --peer "$id_b=$dp_b/24@/ip4/$veth_b/udp/4502/quic-v1" >/dev/null 2>&1 &
  pids+=($!)
  agent_pids=($!)
  ip netns exec "$ns_b" "$testnode" agent --root "$root_b" --port 4502 --tun "$dp_b/24" \
    --peer "$id_a=$dp_a/24@/ip4/$veth_a/udp/4501/quic-v1" >/dev/null 2>&1 &
  pids+=($!)
  agent_pids+=($!)
}

# Context switches, voluntary and not, of every thread of the agents.
agent_switches() {
  local p
  for p in "${agent_pids[@]}"; do cat /proc/"$p"/task/*/status 2>/dev/null; done |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# Packets the kernel handed to A's agent through dp-tun0.
tun_packets() { in_a cat /sys/class/net/dp-tun0/statistics/tx_packets; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "path             iperf3 TCP 10 s           ping -c 200 -i 0.01"
row "raw veth" "$veth_b"
veth_rate=$last_rate
row "tunnel_ref" "$tun_b"
ref_rate=$last_rate
if [[ -x "$testnode" ]]; then
  start_agents
  reachable "$dp_b" || true
  switches0=$(agent_switches) packets0=$(tun_packets 2>/dev/null || echo 0)
  row "stream path" "$dp_b"
  switches1=$(agent_switches) packets1=$(tun_packets 2>/dev/null || echo 0)
  echo "stream path / tunnel_ref $(ratio "$last_rate" "$ref_rate")   stream path / raw veth $(ratio "$last_rate" "$veth_rate")"
  echo "stream path hand-offs per packet $(ratio $((switches1 - switches0)) $((packets1 - packets0)))" \
    "($((switches1 - switches0)) context switches, $((packets1 - packets0)) packets)"
fi
