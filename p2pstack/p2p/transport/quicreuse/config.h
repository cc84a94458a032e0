// The QUIC settings every connection of a node's socket manager runs with, and the
// manager's tunables. Values; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "quic/conn/config.h"
#include "util/log_sink.h"

namespace p2p::quicreuse {

// Large stream (16 MiB, up to 64 MiB) and connection (32 MiB, up to 128 MiB) windows,
// 1000 incoming streams of each kind, DATAGRAM frames with the tunnel tuning, 60 s
// idle time-out, 15 s keep-alive, QUIC version 1 only. Windows start small in memory:
// the receive buffers grow with the data, the numbers are only what the peer may send.
const quic::Config& DefaultQUICConfig();

// The subsystem logger of the socket manager and its trace files.
const vantle::util::Logger& QuicUtilsLog();

struct Params {
  // A socket nobody uses is closed by the first collection pass after this long.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(10);
  // How often each address family's table collects idle sockets.
  std::chrono::nanoseconds collectPeriod = std::chrono::seconds(30);
  // Accepted connections waiting for one listener's Accept; more are refused.
  size_t acceptQueueLen = 16;
};

}  // namespace p2p::quicreuse
