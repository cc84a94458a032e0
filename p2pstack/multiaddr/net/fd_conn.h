// The byte-stream connection over one connected stream socket (TCP, or a Unix socket
// pair), shared by the TCP and pipe constructors: non-blocking descriptor, blocking
// calls that wait in poll(2) for readiness, a deadline or Close, and TryRead for
// readers driven by util::FdPoller. It fulfils every guarantee of conn.h.
#pragma once

#include <memory>

#include "util/fd.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::manet {

struct FdConnAddrs {
  NetAddr local;
  NetAddr remote;
  multiaddr::Multiaddr local_ma;
  multiaddr::Multiaddr remote_ma;
};

// Takes a connected stream socket (made non-blocking here). The result also
// implements PollableReader and SyscallConn; its ReadinessFd stays valid until Close.
std::shared_ptr<Conn> NewFdConn(vantle::util::UniqueFd fd, FdConnAddrs addrs);

namespace detail {

// Waits until `fd` shows `events`, `wake_fd` (if >= 0) is readable, or the steady
// clock passes `deadline` (kNoDeadline: no limit). Returns poll's revents of `fd`
// (0 when woken or timed out), or -1 with errno set.
int PollWait(int fd, short events, int wake_fd, vantle::util::MonoTime deadline);
// Empties an eventfd.
void DrainWake(int wake_fd);
// Makes the eventfd that wakes a waiter, or the error that prevented it.
vantle::util::Result<vantle::util::UniqueFd> NewWakeFd();
void Wake(int wake_fd);

}  // namespace detail

}  // namespace p2p::manet
