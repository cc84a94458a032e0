#!/usr/bin/env bash
# Tunnel figures in one run, between two network namespaces joined by a veth pair:
# iperf3 TCP for 10 s and `ping -c 200 -i 0.01` over the raw veth, then over the
# reference tunnel (bench/tunnel_ref), then through dp-tun0 of two `p2p-testnode agent`s
# (high_throughput: the stream path) when p2p-testnode is built, first with their TUN
# offload off, then on. Prints one row per path,
# the stream path's ratios to the other two and its hand-offs per packet: the context
# switches of both agents' threads during its row (TCP, then the pings) over the
# packets A's agent read from dp-tun0. Then the same agents in low_latency (the
# datagram path): its row, the median and p99 of `ping -c 500 -i 0.01` beside the
# reference tunnel's and their ratio, its hand-offs per packet over those pings, its
# allocations per datagram (over those pings, and over 3000 pings 2 ms apart; the
# agents' background work is counted in both), and the p99 of a 100 packets/s ping
# flow idle and beside a bulk iperf3 TCP flow. Needs
# root, iperf3 and a Release build with the benchmarks:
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
# The allocation counter of the datagram path's figures, when a C compiler is there.
alloc_dir=$(mktemp -d)
roots+=("$alloc_dir")
alloc_lib=""
if cc -O2 -shared -fPIC -o "$alloc_dir/count_allocs.so" "$(dirname "$0")/count_allocs.c" 2>/dev/null; then
  alloc_lib="$alloc_dir/count_allocs.so"
fi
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

# Two agents, each the other's neighbour over the veth, in the tunnel mode $1
# (high_throughput when none is given); with $2 "count", each counts its allocations
# (bench/tunnel/count_allocs.c, preloaded) into $alloc_dir/a and b; with $2
# "no-offload", their dp-tun0 moves single packets (no TCP segmentation offload).
start_agents() {
  local mode=${1:-high_throughput} root_a root_b id_a id_b
  local pre_a=() pre_b=()
  if [[ ${2:-} == count && -n "$alloc_lib" ]]; then
    pre_a=(env LD_PRELOAD="$alloc_lib" COUNT_ALLOCS_FILE="$alloc_dir/a")
    pre_b=(env LD_PRELOAD="$alloc_lib" COUNT_ALLOCS_FILE="$alloc_dir/b")
  elif [[ ${2:-} == no-offload ]]; then
    pre_a=(env VANTLE_DISABLE_TUN_OFFLOAD=true)
    pre_b=(env VANTLE_DISABLE_TUN_OFFLOAD=true)
  fi
  root_a=$(mktemp -d) root_b=$(mktemp -d)
  roots+=("$root_a" "$root_b")
  id_a=$(in_a "$testnode" agent-id --root "$root_a")
  id_b=$(in_b "$testnode" agent-id --root "$root_b")
  # Not through in_a/in_b: $! is then the agent itself, whose threads are counted.
  ip netns exec "$ns_a" "${pre_a[@]}" "$testnode" agent --root "$root_a" --port 4501 --tun "$dp_a/24" --mode "$mode" \
    --peer "$id_b=$dp_b/24@/ip4/$veth_b/udp/4502/quic-v1" >/dev/null 2>&1 &
  pids+=($!)
  agent_pids=($!)
  ip netns exec "$ns_b" "${pre_b[@]}" "$testnode" agent --root "$root_b" --port 4502 --tun "$dp_b/24" --mode "$mode" \
    --peer "$id_a=$dp_a/24@/ip4/$veth_a/udp/4501/quic-v1" >/dev/null 2>&1 &
  pids+=($!)
  agent_pids+=($!)
}

# Stops the agents (each takes its dp-tun0 with it) and waits for them.
stop_agents() {
  local p
  for p in "${agent_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${agent_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  agent_pids=()
}

# "<median> <p99>" in ms of `ping -c N -i 0.01` to the address.
ping_percentiles() {
  in_a ping -n -c "$2" -i 0.01 "$1" | awk -F'time=' '/time=/ { split($2, v, " "); print v[1] }' | sort -g |
    awk '{ t[NR] = $1 } END { if (NR == 0) { print "n/a n/a"; exit }
           m = int((NR + 1) / 2); q = int(NR * 0.99 + 0.5); if (q < 1) q = 1; print t[m], t[q] }'
}

# Allocations both agents made so far (n/a without the counter).
agent_allocs() {
  [[ -n "$alloc_lib" ]] || { echo n/a; return; }
  rm -f "$alloc_dir/a" "$alloc_dir/b"
  local p
  for p in "${agent_pids[@]}"; do kill -s RTMIN+5 "$p" 2>/dev/null || true; done
  for _ in $(seq 1 50); do [[ -s "$alloc_dir/a" && -s "$alloc_dir/b" ]] && break; sleep 0.02; done
  if [[ -s "$alloc_dir/a" && -s "$alloc_dir/b" ]]; then echo $(($(cat "$alloc_dir/a") + $(cat "$alloc_dir/b"))); else echo n/a; fi
}

# Context switches, voluntary and not, of every thread of the agents.
agent_switches() {
  local p
  for p in "${agent_pids[@]}"; do cat /proc/"$p"/task/*/status 2>/dev/null; done |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# Packets the kernel handed to A's agent through dp-tun0.
tun_packets() { in_a cat /sys/class/net/dp-tun0/statistics/tx_packets; }
# The packets within the MTU those were for the peer: with TUN offload a packet of
# dp-tun0 can be a TCP segment of up to 64 KiB, cut into MTU-sized ones. Bytes over
# the MTU: a lower bound, so hand-offs per packet over it are an upper bound.
tun_mtu_packets() {
  local bytes mtu
  bytes=$(in_a cat /sys/class/net/dp-tun0/statistics/tx_bytes) mtu=$(in_a cat /sys/class/net/dp-tun0/mtu)
  echo $(((bytes + mtu - 1) / mtu))
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "path             iperf3 TCP 10 s           ping -c 200 -i 0.01"
row "raw veth" "$veth_b"
veth_rate=$last_rate
row "tunnel_ref" "$tun_b"
ref_rate=$last_rate
if [[ -x "$testnode" ]]; then
  # The stream path with single-packet TUN I/O first, the reference for the offload.
  start_agents high_throughput no-offload
  reachable "$dp_b" || true
  switches0=$(agent_switches) packets0=$(tun_mtu_packets 2>/dev/null || echo 0)
  row "stream, no offl." "$dp_b"
  switches1=$(agent_switches) packets1=$(tun_mtu_packets 2>/dev/null || echo 0)
  plain_rate=$last_rate
  echo "stream path without TUN offload / tunnel_ref $(ratio "$last_rate" "$ref_rate")" \
    "  hand-offs per packet $(ratio $((switches1 - switches0)) $((packets1 - packets0)))"
  stop_agents

  start_agents
  reachable "$dp_b" || true
  switches0=$(agent_switches) packets0=$(tun_mtu_packets 2>/dev/null || echo 0)
  row "stream path" "$dp_b"
  switches1=$(agent_switches) packets1=$(tun_mtu_packets 2>/dev/null || echo 0)
  echo "stream path / tunnel_ref $(ratio "$last_rate" "$ref_rate")   stream path / raw veth $(ratio "$last_rate" "$veth_rate")" \
    "  offload / no offload $(ratio "$last_rate" "$plain_rate")"
  echo "stream path hand-offs per packet $(ratio $((switches1 - switches0)) $((packets1 - packets0)))" \
    "($((switches1 - switches0)) context switches, $((packets1 - packets0)) MTU-sized packets)"
  stop_agents

  start_agents low_latency count
  reachable "$dp_b" || true
  row "datagram path" "$dp_b"
  read -r ref_median ref_p99 < <(ping_percentiles "$tun_b" 500)
  allocs0=$(agent_allocs)
  switches0=$(agent_switches) packets0=$(tun_packets 2>/dev/null || echo 0)
  read -r dg_median dg_p99 < <(ping_percentiles "$dp_b" 500)
  switches1=$(agent_switches) packets1=$(tun_packets 2>/dev/null || echo 0)
  allocs1=$(agent_allocs)
  # Allocations per datagram at a higher rate: the agents' timed work (link status,
  # probes, discovery) allocates in bursts without traffic, which at 100 pings/s can
  # outweigh the datagrams' own; both are in this upper bound too.
  packets2=$(tun_packets 2>/dev/null || echo 0) allocs2=$(agent_allocs)
  in_a ping -q -c 3000 -i 0.002 "$dp_b" >/dev/null || true
  packets3=$(tun_packets 2>/dev/null || echo 0) allocs3=$(agent_allocs)
  echo "ping -c 500 -i 0.01 median/p99: tunnel_ref $ref_median/$ref_p99 ms   datagram path $dg_median/$dg_p99 ms" \
    "  median ratio $(ratio "$dg_median" "$ref_median")"
  echo "datagram path hand-offs per packet $(ratio $((switches1 - switches0)) $((packets1 - packets0)))" \
    "($((switches1 - switches0)) context switches, $((packets1 - packets0)) packets, both ways)"
  if [[ "$allocs0 $allocs1 $allocs2 $allocs3" != *n/a* ]]; then
    # Each ping is a datagram each way: requests read by A, replies read by B.
    echo "datagram path allocations per datagram: $(ratio $((allocs1 - allocs0)) $((2 * (packets1 - packets0))))" \
      "over the pings above ($((allocs1 - allocs0)) in both agents, $((2 * (packets1 - packets0))) datagrams)," \
      "$(ratio $((allocs3 - allocs2)) $((2 * (packets3 - packets2)))) over 3000 pings 2 ms apart" \
      "($((allocs3 - allocs2)) in both agents, $((2 * (packets3 - packets2))) datagrams)"
  fi
  # A 100 packets/s flow (pings 10 ms apart) idle, then beside a bulk TCP flow.
  read -r _ idle_p99 < <(ping_percentiles "$dp_b" 500)
  in_b iperf3 -s -1 -B "$dp_b" >/dev/null 2>&1 &
  server=$!
  sleep 0.5
  in_a iperf3 -c "$dp_b" -t 8 >/dev/null 2>&1 &
  client=$!
  sleep 1
  read -r _ busy_p99 < <(ping_percentiles "$dp_b" 500)
  wait "$client" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  echo "100 packets/s flow p99: idle $idle_p99 ms   beside bulk TCP $busy_p99 ms"
  stop_agents
fi
