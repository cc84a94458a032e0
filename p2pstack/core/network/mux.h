// The multiplexer contracts that the yamux adapter implements: a stream as the
// multiplexer delivers it, the multiplexed session, and the multiplexer protocol that
// turns a secured byte stream into a session.
//
// Blocking: MuxedStream Read and Write, MuxedConn AcceptStream and OpenStream block
// (call them from a BlockingPool job or an own thread); Close, Reset and the deadline
// setters do not, nor does AcceptStreamAsync, the completion form for executor jobs,
// nor a stream's readiness-driven reading (TryRead, NotifyReadable) where the stream
// offers it. Every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::network {

using manet::IOResult;

// A bidirectional stream: Read ends with manet::ErrEOF after the remote's CloseWrite
// and fails with an error matching ErrStreamReset after a reset (a StreamError when
// a code was carried). Deadlines as in manet::NetConn (kNoDeadline clears).
class MuxedStream : public virtual manet::ReadWriteCloser {
 public:
  // Closes both directions gracefully: CloseWrite, then CloseRead.
  vantle::util::Status Close() override = 0;
  // Stops reading; data that arrives later is discarded.
  virtual vantle::util::Status CloseRead() = 0;
  // Half-closes: the remote reads the end of the stream.
  virtual vantle::util::Status CloseWrite() = 0;
  // Aborts both directions at once (code 0).
  virtual vantle::util::Status Reset() = 0;
  // As Reset, carrying the code to the remote.
  virtual vantle::util::Status ResetWithError(StreamErrorCode code) = 0;
  virtual vantle::util::Status SetDeadline(vantle::util::MonoTime t) = 0;
  virtual vantle::util::Status SetReadDeadline(vantle::util::MonoTime t) = 0;
  virtual vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t) = 0;

  // Optional readiness-driven reading, so an idle reader holds no thread: a stream
  // that offers it answers true here, and then TryRead never waits ({0, none} when
  // nothing can be read now; otherwise what Read would return) and NotifyReadable
  // posts `job` to `target` once data, the end of the stream or an error is there
  // (at once when it is now; one registration at a time, a new one replaces the old;
  // the wake-up may be spurious: try again and register again). `target` must outlive
  // the registration. A reader uses either Read or TryRead at a time, never both.
  // Streams without it are read by a thread (TryRead fails, NotifyReadable drops).
  virtual bool ReadsOnReadiness() const { return false; }
  virtual IOResult TryRead(std::span<uint8_t> buf);
  virtual void NotifyReadable(vantle::util::JobTarget& target, vantle::util::Job job);
  // Where ReadsOnReadiness holds: takes what the stream can take now without waiting
  // (maybe less than `data`, maybe nothing) and fails as Write would; the rest is
  // the caller's to write later (with Write, from a thread that may wait).
  virtual IOResult TryWrite(std::span<const uint8_t> data);
};

// "stream cannot be read on readiness": TryRead of a stream without it.
extern const vantle::util::Error& ErrNoReadiness;

// A multiplexed session.
class MuxedConn {
 public:
  virtual ~MuxedConn() = default;
  // Blocks until the remote opens a stream or the session ends.
  virtual vantle::util::Result<std::shared_ptr<MuxedStream>> AcceptStream() = 0;
  using AcceptStreamDone = std::function<void(vantle::util::Result<std::shared_ptr<MuxedStream>>)>;
  // The completion form of AcceptStream: `done` runs once, as a job on `target`, with
  // what AcceptStream would return, or with ctx's Err() when ctx (null: never) ends
  // first. A session that can wait for its own events overrides it and holds no
  // thread while it waits; this default parks a default-BlockingPool thread in
  // AcceptStream (a stream it accepts after ctx ended is reset; a refusing pool's
  // error goes to `done`). The session and `target` must outlive the call; closing
  // the session ends it.
  virtual void AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                                 AcceptStreamDone done);
  virtual vantle::util::Status Close() = 0;
  // As Close; the remote sees the code in a ConnError with Remote true.
  virtual vantle::util::Status CloseWithError(ConnErrorCode code) = 0;
  virtual bool IsClosed() const = 0;
  virtual vantle::util::Result<std::shared_ptr<MuxedStream>> OpenStream(
      const vantle::util::ContextPtr& ctx) = 0;
};

// A stream multiplexer protocol.
class Multiplexer {
 public:
  virtual ~Multiplexer() = default;
  // Turns a secured byte-stream connection into a session; `isServer` says whether
  // this end plays the session's server side; the session reserves its buffers in
  // `scope`, the peer's scope.
  virtual vantle::util::Result<std::shared_ptr<MuxedConn>> NewConn(
      std::shared_ptr<manet::NetConn> conn, bool isServer, std::shared_ptr<PeerScope> scope) = 0;
};

}  // namespace p2p::network
