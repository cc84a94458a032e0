// Byte-stream connections and listeners: the contract that raw transport connections
// (TCP, in-process pipes, relayed links) fulfil before the upgrader secures and
// multiplexes them, and that security handshakes read and write.
//
// NetConn is a platform byte stream: Read, Write and Close, the local and remote
// socket address, and three deadlines. Conn is the multiaddress-aware form (the same
// plus the local and remote multiaddress); NetListener and Listener are the matching
// listener forms.
//
// Blocking: Read, Write and Accept block the calling thread (call them from a
// BlockingPool job or a thread of one's own, never from an executor job). A deadline
// that passes, Close, or the peer's close unblocks them. Listener::AcceptAsync is the
// completion form of Accept for executor jobs.
//
// What every implementation guarantees:
// - Read returns as soon as some bytes were copied ({n > 0, no error}), or {0, ErrEOF}
//   once the peer closed its side and everything was read; it never returns {0, no
//   error} for a non-empty buffer. Write writes all bytes or returns the count written
//   with the error that stopped it.
// - A deadline is a point on the steady clock; kNoDeadline (the zero time point)
//   clears it. A deadline in the past fails waiting and later calls at once. A call
//   that a deadline ends fails with ErrIOTimeout (Timeout and Temporary); moving a
//   deadline affects calls that are already waiting. SetDeadline sets both.
// - After Close, calls fail with ErrNetClosing ("use of closed network connection");
//   a second Close returns ErrNetClosing and does nothing else. Accept on a closed
//   listener fails with ErrNetClosing; other Accept failures may report themselves
//   Temporary (descriptor exhaustion, an aborted handshake), meaning "try again".
// - Every method may be called from any thread; one Read and one Write may run at
//   the same time, and Close may be called while they wait.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "util/clock.h"
#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::manet {

// "EOF": the peer closed its side and every byte was read.
extern const vantle::util::Error& ErrEOF;
// "use of closed network connection": the connection or listener was closed locally.
extern const vantle::util::Error& ErrNetClosing;
// "i/o timeout": a deadline passed (Timeout and Temporary).
extern const vantle::util::Error& ErrIOTimeout;
// "resource temporarily unavailable": a non-blocking read has nothing to return yet.
extern const vantle::util::Error& ErrWouldBlock;

inline constexpr vantle::util::MonoTime kNoDeadline{};

// An error with this text that reports itself Temporary (an accept failure worth
// retrying: descriptor exhaustion, an aborted handshake).
vantle::util::Error NewTemporaryError(std::string message);

// The count of bytes moved and the error that ended the call (empty: none).
struct IOResult {
  std::size_t N = 0;
  vantle::util::Error Err;
};

// A socket address in its text form: network "tcp", "udp", "unix" or "pipe" and the
// address as the network writes it ("127.0.0.1:4001", "[::1]:80").
struct NetAddr {
  std::string Network;
  std::string Address;
  const std::string& String() const { return Address; }
  friend bool operator==(const NetAddr&, const NetAddr&) = default;
};

// What the stream negotiators need of any byte stream.
class ReadWriteCloser {
 public:
  virtual ~ReadWriteCloser() = default;
  virtual vantle::util::Status Close() = 0;
  virtual IOResult Read(std::span<uint8_t> buf) = 0;
  virtual IOResult Write(std::span<const uint8_t> data) = 0;
};

class NetConn : public virtual ReadWriteCloser {
 public:
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual vantle::util::Status SetDeadline(vantle::util::MonoTime t) = 0;
  virtual vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) = 0;
  virtual vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) = 0;
};

class Conn : public virtual NetConn {
 public:
  virtual multiaddr::Multiaddr LocalMultiaddr() const = 0;
  virtual multiaddr::Multiaddr RemoteMultiaddr() const = 0;
};

// A byte stream whose reading can be driven by the readiness of one descriptor, so an
// idle reader holds no thread: wait until ReadinessFd() is readable, then call TryRead
// until it returns ErrWouldBlock, and only then wait again. A layer that wraps such a
// stream (private network, security) implements this too: it forwards ReadinessFd and
// serves TryRead from what it holds before reading the inner stream; it may consume
// descriptor bytes and still answer ErrWouldBlock (half a frame). A reader uses either
// TryRead or Read on one connection, never both at once. Streams that cannot be driven
// this way do not implement it (dynamic_cast finds none) and are read by a thread.
class PollableReader {
 public:
  virtual ~PollableReader() = default;
  // The descriptor whose readability may let TryRead make progress.
  virtual int ReadinessFd() const = 0;
  // Never blocks: {n > 0}, {0, ErrEOF}, {0, ErrWouldBlock}, or the error that ended
  // the stream (ErrNetClosing after Close).
  virtual IOResult TryRead(std::span<uint8_t> buf) = 0;
};

// Optional: a connection over a socket of this host, whose socket options a transport
// reads and sets (linger, keep-alive, the kernel's TCP statistics). Control runs `fn`
// with the descriptor, which stays open for the length of the call, so a concurrent
// Close cannot hand its number to another socket; after Close it returns
// ErrNetClosing without calling `fn`. `fn` must not close the descriptor or change its
// blocking mode.
class SyscallConn {
 public:
  virtual ~SyscallConn() = default;
  virtual vantle::util::Status Control(const std::function<vantle::util::Status(int fd)>& fn) = 0;
};

class NetListener {
 public:
  virtual ~NetListener() = default;
  // Blocks until the next inbound connection.
  virtual vantle::util::Result<std::shared_ptr<NetConn>> Accept() = 0;
  virtual NetAddr Addr() const = 0;
  // Stops accepting and unblocks waiting Accept calls.
  virtual vantle::util::Status Close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until the next inbound connection, which knows both multiaddresses.
  virtual vantle::util::Result<std::shared_ptr<Conn>> Accept() = 0;
  using AcceptDone = std::function<void(vantle::util::Result<std::shared_ptr<Conn>>)>;
  // The completion form of Accept: `done` runs once, as a job on `target`, with what
  // Accept would return, or with ctx's Err() when ctx (null: never) ends first. A
  // listener that can wait on its descriptor overrides it and holds no thread while
  // it waits; this default parks a default-BlockingPool thread in Accept (a
  // connection it accepts after ctx ended is closed; a refusing pool's error goes to
  // `done`). The listener and `target` must outlive the call; Close ends it.
  virtual void AcceptAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                           AcceptDone done);
  virtual NetAddr Addr() const = 0;
  virtual vantle::util::Status Close() = 0;
  virtual multiaddr::Multiaddr Multiaddr() const = 0;
};

}  // namespace p2p::manet
