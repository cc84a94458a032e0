// A yamux session: many bidirectional streams over one reliable byte stream, with
// per-stream flow control (windows of 256 KiB that grow with demand up to the
// configured maximum), keep-alive pings, and GoAway to end the session.
//
// Reading is driven by readiness: over a manet::PollableReader the session reads only
// when util::FdPoller reports its descriptor readable, on the session's SerialQueue,
// so an idle session holds no thread. Over any other byte stream one thread of the
// session's own reads it. AcceptStreamAsync waits for the session's own events (a
// stream the peer opened, the end of the session, the caller's Context) without a
// thread either. Frames are written by the calling thread of a blocking call
// (OpenStream, AcceptStream, Stream::Write, Stream::Read's window updates), or, for
// frames that non-blocking code produces (replies, resets, closes), by a job on the
// default BlockingPool; when the pool refuses, the session fails.
//
// Extensions over the published protocol, both readable by a peer that follows only
// the published protocol:
// - A reset carries a code: RST is sent on a WindowUpdate frame whose Length is the
//   code (a plain peer sees a valid reset and ignores the delta of a reset stream).
// - GoAway codes other than 0 (normal), 1 (protocol error) and 2 (internal error)
//   carry an application's connection code. A GoAway with a non-zero code ends the
//   receiving session with a GoAwayError; code 0 only stops new streams.
//
// Errors: ErrSessionShutdown after Close or when the connection ended; GoAwayError
// after CloseWithError or a peer's GoAway with a code; StreamError or ErrStreamReset
// after a reset; manet::ErrIOTimeout at a stream deadline; manet::ErrEOF after the
// peer's FIN once every byte was read.
//
// Thread safety: every method may be called from any thread. One session-wide mutex
// guards all stream state; frames are written outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/clock.h"
#include "util/context.h"
#include "util/job.h"
#include "util/result.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::yamux {

struct Config {
  // Streams opened by the peer that may wait for AcceptStream; beyond, a SYN gets RST.
  uint32_t AcceptBacklog = 256;
  // Ping replies that may wait to be written; beyond, pings go unanswered.
  uint32_t PingBacklog = 32;
  bool EnableKeepAlive = true;
  vantle::util::Duration KeepAliveInterval = std::chrono::seconds(30);
  vantle::util::Duration MeasureRTTInterval = std::chrono::seconds(30);
  // Longest a write on the connection, or the wait for a keep-alive reply, may take.
  vantle::util::Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // Streams opened by the peer that may be open at once; beyond, a SYN gets RST.
  uint32_t MaxIncomingStreams = 1000;
  uint32_t InitialStreamWindowSize = 256 * 1024;
  uint32_t MaxStreamWindowSize = 16 * 1024 * 1024;
  // How long the writer waits for more small frames to write them together.
  vantle::util::Duration WriteCoalesceDelay = std::chrono::microseconds(100);
  // Largest frame sent, header included.
  uint32_t MaxMessageSize = 64 * 1024;
};

// "Config" problems found by NewSession.
vantle::util::Status VerifyConfig(const Config& c);

// Where a session reserves the memory of its streams' receive windows.
class MemoryManager {
 public:
  virtual ~MemoryManager() = default;
  virtual vantle::util::Status ReserveMemory(int64_t size, uint8_t priority) = 0;
  virtual void ReleaseMemory(int64_t size) = 0;
  // The session ended: everything still reserved is released.
  virtual void Done() = 0;
};
using MemoryManagerFactory = std::function<vantle::util::Result<std::shared_ptr<MemoryManager>>()>;

// Priorities of the session's reservations: a new stream's initial window, and the
// growth of a window.
inline constexpr uint8_t kInitialWindowPriority = 255;
inline constexpr uint8_t kWindowGrowthPriority = 128;

extern const vantle::util::Error& ErrSessionShutdown;   // "session shutdown"
extern const vantle::util::Error& ErrStreamReset;       // "stream reset"
extern const vantle::util::Error& ErrStreamClosed;      // "stream closed"
extern const vantle::util::Error& ErrRemoteGoAway;      // "remote end is not accepting connections"
extern const vantle::util::Error& ErrStreamsExhausted;  // "streams exhausted"
extern const vantle::util::Error& ErrKeepAliveTimeout;  // "keepalive timeout"
extern const vantle::util::Error& ErrConnectionWriteTimeout;  // "connection write timeout"
extern const vantle::util::Error& ErrRecvWindowExceeded;      // "recv window exceeded"
extern const vantle::util::Error& ErrDuplicateStream;         // "duplicate stream initiated"
extern const vantle::util::Error& ErrInvalidStreamID;         // "invalid stream id"

// A stream reset that carried a code.
class StreamError final : public vantle::util::ErrorPayload {
 public:
  StreamError(uint32_t code, bool remote) : ErrorCode(code), Remote(remote) {}
  uint32_t ErrorCode;
  bool Remote;
  std::string Message() const override;
  const std::vector<vantle::util::Error>* Causes() const override;
};

// A session ended by a GoAway with a code (Remote: the peer sent it).
class GoAwayError final : public vantle::util::ErrorPayload {
 public:
  GoAwayError(uint32_t code, bool remote) : ErrorCode(code), Remote(remote) {}
  uint32_t ErrorCode;
  bool Remote;
  std::string Message() const override;
};

class Session;

namespace detail {
class SessionCore;
struct StreamState;
// For the fuzz target: a session that never reads by itself; FeedForFuzzing hands it
// the bytes the connection delivered, in reads of at most `piece` bytes, on the
// calling thread (an empty `bytes`: the end of the stream), and returns how many
// streams wait for AcceptStream.
vantle::util::Result<std::unique_ptr<Session>> NewUnreadSession(std::shared_ptr<manet::NetConn> conn,
                                                                bool is_client, Config config);
std::size_t FeedForFuzzing(Session& s, std::span<const uint8_t> bytes, std::size_t piece);
}  // namespace detail

class Stream {
 public:
  Stream(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<detail::StreamState> st);
  // Resets the stream unless it was closed or reset already.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t StreamID() const;
  // Blocks until some bytes arrive, the peer's FIN (ErrEOF), a reset or the deadline.
  manet::IOResult Read(std::span<uint8_t> buf);
  // Blocks until every byte is written; waits for send window as needed.
  manet::IOResult Write(std::span<const uint8_t> data);
  // CloseWrite, then CloseRead.
  vantle::util::Status Close();
  // Sends FIN: the peer reads the end of the stream.
  vantle::util::Status CloseWrite();
  // Discards what arrived and what arrives later.
  vantle::util::Status CloseRead();
  // Aborts both directions, carrying `code` to the peer (0: a plain reset).
  vantle::util::Status Reset(uint32_t code = 0);
  vantle::util::Status SetDeadline(vantle::util::MonoTime t);
  vantle::util::Status SetReadDeadline(vantle::util::MonoTime t);
  vantle::util::Status SetWriteDeadline(vantle::util::MonoTime t);

  // The window the peer may still fill, and its current target size.
  uint32_t ReceiveWindowSize() const;
  // What this side may still send before the peer grants more.
  uint32_t SendWindow() const;

 private:
  std::shared_ptr<detail::SessionCore> core_;
  std::shared_ptr<detail::StreamState> st_;
};

class Session {
 public:
  // Starts a session over `conn` in the client role (odd stream IDs) or the server
  // role (even). Without a factory no memory is charged. The session owns `conn`.
  static vantle::util::Result<std::unique_ptr<Session>> New(std::shared_ptr<manet::NetConn> conn,
                                                            bool is_client, Config config,
                                                            MemoryManagerFactory memory = {});
  // Close().
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; waits while AcceptBacklog of this side's streams are not yet
  // acknowledged, until `ctx` ends.
  vantle::util::Result<std::shared_ptr<Stream>> OpenStream(const vantle::util::ContextPtr& ctx);
  // Blocks until the peer opens a stream or the session ends.
  vantle::util::Result<std::shared_ptr<Stream>> AcceptStream();
  using AcceptStreamDone = std::function<void(vantle::util::Result<std::shared_ptr<Stream>>)>;
  // The completion form of AcceptStream: `done` runs once, as a job on `target`, with
  // the next stream the peer opens, the session's error once it ends, or ctx's Err()
  // when ctx (null: never) ends first; nothing waits on a thread meanwhile. Blocked
  // AcceptStream callers are woken too, and whoever takes a stream first gets it.
  // `target` must outlive the call. Closing the session ends every pending call.
  void AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                         AcceptStreamDone done);
  // Ends the session at once without a GoAway; every stream ends.
  vantle::util::Status Close();
  // Sends a GoAway with `code` (none for 0), then ends the session.
  vantle::util::Status CloseWithError(uint32_t code);
  bool IsClosed() const;
  // The error the session ended with (empty while it runs).
  vantle::util::Error Err() const;
  // Streams in the session's table now.
  std::size_t NumStreams() const;
  // The last measured round-trip time (zero before the first measurement).
  vantle::util::Duration RTT() const;

 private:
  friend vantle::util::Result<std::unique_ptr<Session>> detail::NewUnreadSession(
      std::shared_ptr<manet::NetConn>, bool, Config);
  friend std::size_t detail::FeedForFuzzing(Session&, std::span<const uint8_t>, std::size_t);
  explicit Session(std::shared_ptr<detail::SessionCore> core);
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace p2p::yamux
