#!/usr/bin/env bash
# Exit node figures in one run, in four network namespaces: A (the client agent) reaches
# B (the exit agent) over a veth pair; B reaches the outside host S through a router R.
#
#   A 10.99.0.1 ── 10.99.0.2 B 198.51.100.1 ── 198.51.100.2 R 203.0.113.1 ── 203.0.113.10 S
#
# Tunnel addresses 10.0.0.1 (A) and 10.0.0.2 (B); A routes to B as its exit node and
# sends 203.0.113.0/24 into dp-tun0 by hand (the agent installs no routes to its exit
# yet). Each figure is taken twice, against a server on B's tunnel address (the tunnel
# alone) and against one in S (the tunnel, then the exit's relay and two more hops):
#   - UDP request-response, one request in flight, 10 s (vantle-udp-rr);
#   - an iperf3 TCP download (-R) of 10 s, the receiver's figure.
# Prints both rates, the ratio (through the exit / to B), and for each row the context
# switches of both agents' threads per transaction (UDP) or per packet through A's
# dp-tun0 (TCP), and the CPU time of each agent. Needs root, iperf3 and a Release build
# with the benchmarks:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTLE_BUILD_BENCH=ON
#   ninja -C build/release p2p-testnode vantle-udp-rr
#   bench/exit/exit_bench.sh [build/release]
set -euo pipefail

build=${1:-build/release}
testnode="$build/cmd/p2p-testnode/p2p-testnode"
rr="$build/bench/exit/vantle-udp-rr"
for p in "$testnode" "$rr"; do
  [[ -x "$p" ]] || { echo "no $p: build p2p-testnode and vantle-udp-rr first" >&2; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 is missing (scripts/install-deps.sh)" >&2; exit 1; }

ns_a="xbench-a-$$" ns_b="xbench-b-$$" ns_r="xbench-r-$$" ns_s="xbench-s-$$"
far=203.0.113.10
tun_b=10.0.0.2
rr_port=9000
seconds=10
pids=()
roots=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for r in "${roots[@]}"; do rm -rf "$r"; done
  for ns in "$ns_a" "$ns_b" "$ns_r" "$ns_s"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT

in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }
in_r() { ip netns exec "$ns_r" "$@"; }
in_s() { ip netns exec "$ns_s" "$@"; }

for ns in "$ns_a" "$ns_b" "$ns_r" "$ns_s"; do
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
done
in_a ip link add xab type veth peer name xabp netns "$ns_b"
in_b ip link add xbr type veth peer name xbrp netns "$ns_r"
in_r ip link add xrs type veth peer name xrsp netns "$ns_s"
in_a ip addr add 10.99.0.1/24 dev xab
in_b ip addr add 10.99.0.2/24 dev xabp
in_b ip addr add 198.51.100.1/24 dev xbr
in_r ip addr add 198.51.100.2/24 dev xbrp
in_r ip addr add 203.0.113.1/24 dev xrs
in_s ip addr add "$far/24" dev xrsp
in_a ip link set xab up
in_b ip link set xabp up
in_b ip link set xbr up
in_r ip link set xbrp up
in_r ip link set xrs up
in_s ip link set xrsp up
in_a ip route add default via 10.99.0.2
in_b ip route add default via 198.51.100.2
in_s ip route add default via 203.0.113.1
in_r sysctl -qw net.ipv4.ip_forward=1

# The two agents, each the other's neighbour over the veth; B is the exit node.
root_a=$(mktemp -d) root_b=$(mktemp -d)
roots+=("$root_a" "$root_b")
id_a=$(in_a "$testnode" agent-id --root "$root_a")
id_b=$(in_b "$testnode" agent-id --root "$root_b")
# Not through in_a/in_b: $! is then the agent itself, whose threads are counted.
ip netns exec "$ns_b" "$testnode" agent --root "$root_b" --port 4322 --tun "$tun_b/24" --exit \
  --peer "$id_a=10.0.0.1/24@/ip4/10.99.0.1/udp/4321/quic-v1" >/dev/null 2>&1 &
pids+=($!)
agent_b=$!
ip netns exec "$ns_a" "$testnode" agent --root "$root_a" --port 4321 --tun 10.0.0.1/24 --route-to-exit "$tun_b" \
  --peer "$id_b=$tun_b/24@/ip4/10.99.0.2/udp/4322/quic-v1" >/dev/null 2>&1 &
pids+=($!)
agent_a=$!

# Waits (bounded) until `ping` from A reaches the address.
reachable() {
  for _ in $(seq 1 50); do
    if in_a ping -c 1 -W 1 "$1" >/dev/null 2>&1; then return 0; fi
  done
  return 1
}
reachable "$tun_b" || { echo "B's tunnel address is unreachable from A" >&2; exit 1; }
in_a ip route add 203.0.113.0/24 dev dp-tun0
reachable "$far" || { echo "S is unreachable from A through the exit" >&2; exit 1; }

ip netns exec "$ns_b" "$rr" serve "$tun_b" "$rr_port" &
pids+=($!)
ip netns exec "$ns_s" "$rr" serve "$far" "$rr_port" &
pids+=($!)

# Context switches, voluntary and not, of every thread of both agents.
agent_switches() {
  cat /proc/"$agent_a"/task/*/status /proc/"$agent_b"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
# CPU time (user + system) of an agent, in clock ticks.
agent_ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat; }
# Packets through A's dp-tun0, both ways.
tun_packets() {
  in_a cat /sys/class/net/dp-tun0/statistics/tx_packets /sys/class/net/dp-tun0/statistics/rx_packets |
    awk '{ n += $1 } END { print n + 0 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }
hz=$(getconf CLK_TCK)

marks=()
mark() { marks=("$(agent_switches)" "$(agent_ticks "$agent_a")" "$(agent_ticks "$agent_b")" "$(tun_packets)"); }
# "<switches per unit> switches/<unit>, agent A <ms> ms CPU, agent B <ms> ms CPU" since mark.
costs() {
  local units=$1 unit=$2 s a b
  s=$(($(agent_switches) - marks[0]))
  a=$(($(agent_ticks "$agent_a") - marks[1]))
  b=$(($(agent_ticks "$agent_b") - marks[2]))
  printf '%s switches/%s, agent A %d ms CPU, agent B %d ms CPU' "$(ratio "$s" "$units")" "$unit" \
    $((a * 1000 / hz)) $((b * 1000 / hz))
}

# UDP request-response against the echo server at the address.
rr_rate=""
rr_row() {
  local name=$1 addr=$2 out n
  mark
  out=$(in_a "$rr" client "$addr" "$rr_port" "$seconds")
  n=$(awk '{ print $(NF - 1) }' <<<"$out")
  rr_rate=$(awk '{ print $1 }' <<<"$out")
  printf '%-22s %s\n%-22s %s\n' "$name" "$out" "" "$(costs "$n" transaction)"
}

# An iperf3 TCP download (-R) into A from a server at the address, in the namespace.
tcp_rate=""
tcp_row() {
  local name=$1 ns=$2 addr=$3 server out="" packets
  ip netns exec "$ns" iperf3 -s -1 -B "$addr" >/dev/null 2>&1 &
  server=$!
  mark
  for _ in $(seq 1 50); do
    if out=$(in_a iperf3 -c "$addr" -R -t "$seconds" -f m 2>/dev/null); then break; fi
    out=""
  done
  wait "$server" 2>/dev/null || true
  packets=$(($(tun_packets) - marks[3]))
  tcp_rate=$(awk '/receiver/ { for (i = 1; i < NF; i++) if ($(i+1) == "Mbits/sec") v = $i } END { print (v == "" ? "n/a" : v) }' \
    <<<"$out")
  printf '%-22s %s Mbit/s\n%-22s %s\n' "$name" "$tcp_rate" "" "$(costs "$packets" packet)"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "UDP request-response, one in flight, ${seconds} s"
rr_row "to B's tunnel address" "$tun_b"
rr_b=$rr_rate
rr_row "through the exit to S" "$far"
echo "through the exit / to B: $(ratio "$rr_rate" "$rr_b") (goal >= 0.7)"
echo "iperf3 TCP download (-R), ${seconds} s"
tcp_row "from B's tunnel address" "$ns_b" "$tun_b"
tcp_b=$tcp_rate
tcp_row "from S through the exit" "$ns_s" "$far"
echo "through the exit / from B: $(ratio "$tcp_rate" "$tcp_b") (goal >= 0.7)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
