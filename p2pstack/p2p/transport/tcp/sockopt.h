// Socket options of a TCP connection's descriptor and the kernel's statistics of it
// (Linux TCP_INFO). Internal to the TCP transport.
#pragma once

#include <cstdint>

#include "util/clock.h"
#include "util/result.h"

namespace p2p::tcp {

// SO_LINGER {1, seconds}: with 0, close resets the connection instead of leaving it
// in TIME-WAIT.
vantle::util::Status SetLinger(int fd, int seconds);
// SO_KEEPALIVE; the failure carries its errno for SetKeepAliveErrno.
vantle::util::Status SetKeepAlive(int fd, bool on, int* err_no);
// The idle time before the first probe and between probes (TCP_KEEPIDLE, TCP_KEEPINTVL).
vantle::util::Status SetKeepAlivePeriod(int fd, vantle::util::Duration period);

struct TCPInfo {
  uint64_t segsSent = 0, segsRcvd = 0, bytesSent = 0, bytesRcvd = 0;
  double rttSeconds = 0;  // the smoothed round-trip time
};
vantle::util::Result<TCPInfo> ReadTCPInfo(int fd);

}  // namespace p2p::tcp
