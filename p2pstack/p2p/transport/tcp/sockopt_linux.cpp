/*
 * Sets linger and keep-alive options on a connected socket and reads its TCP_INFO, turning a
 * failed system call into an error built from errno. The functions keep no state and leave the
 * descriptor open; its owner must keep it valid during the call.
 */
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "util/errno_text.h"
#include "p2pstack/p2p/transport/tcp/sockopt.h"

namespace p2p::tcp {

namespace util = vantle::util;

util::Status SetLinger(int fd, int seconds) {
  const linger l{1, seconds};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return util::ErrnoError("setsockopt SO_LINGER", errno);
  return {};
}

util::Status SetKeepAlive(int fd, bool on, int* err_no) {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0) {
    *err_no = errno;
    return util::ErrnoError("setsockopt SO_KEEPALIVE", errno);
  }
  return {};
}

util::Status SetKeepAlivePeriod(int fd, util::Duration period) {
  // Whole seconds, at least 1, because the kernel rejects 0: 15.9 s becomes 15 and 300 ms becomes
  // 1.
  const int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) {
    return util::ErrnoError("setsockopt TCP_KEEPIDLE", errno);
  }
  // If this fails, the idle time set above stays in force.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return util::ErrnoError("setsockopt TCP_KEEPINTVL", errno);
  }
  return {};
}

util::Result<TCPInfo> ReadTCPInfo(int fd) {
  // Zeroed first, so fields an older kernel does not fill read as 0.
  tcp_info ti{};
  // Goes in as the buffer's size and comes back as the number of bytes the kernel filled, which
  // tells below whether a field was provided.
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return util::ErrnoError("getsockopt TCP_INFO", errno);
  TCPInfo out;
  out.segsSent = ti.tcpi_segs_out;
  out.segsRcvd = ti.tcpi_segs_in;
  // Kernels before 4.19 leave the sent-bytes field out; acknowledged bytes are close.
  out.bytesSent = len >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof ti.tcpi_bytes_sent ? ti.tcpi_bytes_sent
                                                                                          : ti.tcpi_bytes_acked;
  out.bytesRcvd = ti.tcpi_bytes_received;
  // 25000 becomes 0.025.
  out.rttSeconds = static_cast<double>(ti.tcpi_rtt) / 1e6;  // reported in microseconds
  return out;
}

}  // namespace p2p::tcp
