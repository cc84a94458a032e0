// packetSocket: one datagram socket (normally UDP) with the deadlines and wake-ups that
// POSIX sockets lack. It is what a Transport is given and what wrapConn wraps.
//
// - Reads block until a datagram arrives, the read deadline passes (an error with the
//   Timeout trait, "i/o timeout") or the socket is closed (qerr::ErrNetClosed, "use
//   of closed network connection"). Changing the deadline wakes a blocked read, so
//   SetReadDeadline(now) from another thread ends it promptly. One reader at a time.
//   A read that finds the socket empty sleeps in ppoll at once (no spinning, which
//   would pay off only with a free core); a batch read that did not fill its batch
//   starts the next read with ppoll, since the socket was drained, instead of a
//   receive call that would fail with EAGAIN.
// - Writes never block: a full kernel send buffer gives an error for which
//   isWouldBlock() holds. WaitWritable blocks (for callers on their own thread);
//   NotifyWritable waits without a thread of the caller's, for executor code.
// - Close wakes every blocked call, waits for the calls in progress (which all wake at
//   once) to leave the system socket and then closes it, so no call can touch a
//   reused descriptor; calls made after Close fail with ErrNetClosed. The
//   destructor closes the socket if Close was not called.
//
// Thread safety: every method may be called from any thread; reads from one thread.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/clock.h"
#include "util/result.h"

namespace quic {

// A failed system call and its errno; Message() is "<op>: <system text>" (for
// example "sendmsg: network is unreachable"). Temporary for EAGAIN/EINTR/ENOBUFS.
class syscallError final : public vantle::util::ErrorPayload {
 public:
  syscallError(std::string op, int err) : Op(std::move(op)), Errno(err) {}
  std::string Message() const override;
  bool Temporary() const override;

  std::string Op;
  int Errno;
};

// An Error holding a syscallError for `err` (errno value).
vantle::util::Error makeSyscallError(std::string op, int err);
// The errno of the first syscallError in the cause tree, or 0.
int errnoOf(const vantle::util::Error& err);

// "i/o timeout" (Timeout and Temporary traits): the read deadline passed.
extern const vantle::util::Error& errIOTimeout;

class packetSocket : public std::enable_shared_from_this<packetSocket> {
 public:
  // Takes ownership of `fd`, which must be a datagram socket (SOCK_DGRAM); the fd is
  // closed on failure too.
  static vantle::util::Result<std::shared_ptr<packetSocket>> Adopt(int fd);
  // A new UDP socket bound to `addr` (port 0 picks one). An IPv6 wildcard socket also
  // carries IPv4 (dual-stack) unless v6only.
  static vantle::util::Result<std::shared_ptr<packetSocket>> ListenUDP(const sockaddr_storage& addr,
                                                                       bool v6only = false);
  ~packetSocket();
  packetSocket(const packetSocket&) = delete;
  packetSocket& operator=(const packetSocket&) = delete;

  // The bound address (getsockname at Adopt / ListenUDP), and its family and SO_TYPE.
  const sockaddr_storage& LocalAddr() const { return local_; }
  int Family() const { return local_.ss_family; }

  // Runs fn with the system socket while the socket cannot be closed under it
  // (socket options, getsockname). ErrNetClosed after Close.
  vantle::util::Status Control(const std::function<vantle::util::Status(int fd)>& fn);

  // One datagram with its control messages (recvmsg). Blocks as described above.
  // A datagram longer than the buffers is cut (MSG_TRUNC set in msg.msg_flags).
  vantle::util::Result<size_t> ReadMsg(msghdr& msg);
  // Up to n datagrams with their control messages (recvmmsg), at least one; each
  // message's msg_len and msg_hdr.msg_controllen / msg_flags tell what arrived. Blocks
  // as ReadMsg does.
  vantle::util::Result<size_t> ReadMsgs(mmsghdr* msgs, size_t n);
  // One datagram (sendmsg), never blocking.
  vantle::util::Result<size_t> WriteMsg(const msghdr& msg);
  // Up to n datagrams in one call (sendmmsg), each its own datagram, never blocking:
  // how many the socket took (at least one), or the error of the first.
  vantle::util::Result<size_t> WriteMsgs(mmsghdr* msgs, size_t n);

  // The zero MonoTime clears the deadline. A deadline in the past fails the current and
  // later reads at once.
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t);

  // Blocks until the socket can take a datagram, the deadline passes (errIOTimeout) or
  // the socket closes (ErrNetClosed).
  vantle::util::Status WaitWritable(vantle::util::MonoTime deadline);
  // The same wait without blocking the caller: cb runs once, with the same outcomes, on
  // a small internal poller thread (it must be quick: post work elsewhere). The poller
  // thread exists only while some socket has a pending NotifyWritable.
  void NotifyWritable(vantle::util::MonoTime deadline, std::function<void(vantle::util::Status)> cb);

  // Sets SO_RCVBUF / SO_SNDBUF to bytes, with the ...FORCE form first (which passes the
  // system limit when the process may), falling back to the plain option.
  vantle::util::Status SetReadBuffer(int bytes);
  vantle::util::Status SetWriteBuffer(int bytes);

  vantle::util::Status Close();
  bool Closed() const;

  struct Impl;  // internal

 private:
  explicit packetSocket(int fd);
  std::unique_ptr<Impl> impl_;
  sockaddr_storage local_{};
};

}  // namespace quic
