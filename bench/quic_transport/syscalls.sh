#!/usr/bin/env bash
# System calls per datagram of the plain UDP loop and of QUIC, one window of each, counted
# with perf's syscall tracepoints over the whole process (both ends, warm-up and set-up
# included, so the QUIC figures are slightly high). Usage:
#   syscalls.sh <path to quic_bench> [taskset cpu list]
set -euo pipefail
bench=${1:?path to quic_bench}
cpus=${2:-}
events=raw_syscalls:sys_enter
for s in recvmsg recvmmsg sendmsg sendmmsg futex ppoll poll read write getrandom; do
  events+=",syscalls:sys_enter_$s"
done
run() {
  if [[ -n $cpus ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for phase in udp-datagram quic-datagram udp-stream quic-stream; do
  out=$(run perf stat -x, -e "$events" -- "$bench" "$phase" 2>&1)
  n=$(sed -n 's/.* \([0-9]\+\) datagrams in the window.*/\1/p' <<<"$out")
  total=$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1}' <<<"$out")
  # Only the window's datagrams are counted, while the calls include the warm-up: scale
  # by the window's share of the run (kWarmUp 0.5 s + kWindow 2 s).
  awk -v n="$n" -v total="$total" -v phase="$phase" -F, '
    BEGIN { scale = 2.0 / 2.5 }
    $3 ~ /^syscalls:sys_enter_/ { sub("syscalls:sys_enter_", "", $3); if ($1 > 0) detail = detail sprintf(" %s %.2f", $3, $1 * scale / n) }
    END { printf "%-14s %9d datagrams  %.2f syscalls per datagram  (%s )\n", phase, n, total * scale / n, detail }' <<<"$out"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
