/*
 * Runs a multiplexed session over one connection: many flow-controlled streams share a single
 * ordered sequence of frames in each direction. Incoming bytes go through one reader, which parses
 * headers, stages bodies and hands them to per-stream queues; outgoing frames go through one
 * queue, emptied by whichever thread holds the writer role. A single mutex in the session core
 * guards stream state, the tables and the send queue, and it is released around connection writes.
 * Stream and session handles are thin and share the core, so a stream handle may outlive its
 * session and then gets the shutdown error. The first shutdown fixes the session's error, wakes
 * the waiters and closes the connection, after flushing a GoAway if one was asked for.
 */
#include "p2pstack/yamux/session.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/blocking_pool.h"
#include "util/buffer_pool.h"
#include "util/completion.h"
#include "util/executor.h"
#include "util/fd_poller.h"
#include "util/timer_service.h"
#include "p2pstack/yamux/frame.h"

namespace p2p::yamux {

using manet::IOResult;
using vantle::util::Buffer;
using vantle::util::Duration;
using vantle::util::Error;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;
using Lock = std::unique_lock<std::mutex>;

const Error& ErrSessionShutdown = Error::Sentinel("session shutdown");
const Error& ErrStreamReset = Error::Sentinel("stream reset");
const Error& ErrStreamClosed = Error::Sentinel("stream closed");
const Error& ErrRemoteGoAway = Error::Sentinel("remote end is not accepting connections");
const Error& ErrStreamsExhausted = Error::Sentinel("streams exhausted");
const Error& ErrKeepAliveTimeout = Error::Sentinel("keepalive timeout", /*temporary=*/true, /*timeout=*/true);
// The timeout flag matters inside the session too: WriteFailedLocked tests Timeout() to tell a
// stalled connection from a broken one.
const Error& ErrConnectionWriteTimeout =
    Error::Sentinel("connection write timeout", /*temporary=*/true, /*timeout=*/true);
const Error& ErrRecvWindowExceeded = Error::Sentinel("recv window exceeded");
const Error& ErrDuplicateStream = Error::Sentinel("duplicate stream initiated");

const Error& ErrInvalidStreamID = Error::Sentinel("invalid stream id");

namespace {

// Frames of the connection's readers and writers live in buffers of the pool's
// stream-frame class; a frame never exceeds it.
constexpr std::size_t kChunkSize = 65536;
// Frames at least this large are written on their own; smaller ones are gathered.
constexpr std::size_t kDirectWriteSize = 16 * 1024;
// Below this many queued data bytes the writer waits the coalescing delay.
constexpr std::size_t kCoalesceBytes = 16 * 1024;
// Bytes one readiness callback reads before it yields its worker.
constexpr std::size_t kReadBudget = 1 << 20;
// A window grows when half of it was consumed within four round trips, or within
// this long while no round trip has been measured (or on a very short path).
constexpr Duration kMinGrowthEpoch = std::chrono::milliseconds(10);

MonoTime Now() { return std::chrono::steady_clock::now(); }
bool Passed(MonoTime d) { return d != manet::kNoDeadline && Now() >= d; }

// `length` is separate from the body size because frames without a body use that field as a value:
// a window increment, a ping id or an error code. The body is copied, so the caller's bytes need
// not outlive the call.
Buffer MakeFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length,
                 std::span<const uint8_t> body = {}) {
  Buffer b = vantle::util::DefaultBufferPool().Get(kHeaderSize + body.size());
  EncodeHeader({kProtocolVersion, type, flags, id, length}, std::span<uint8_t, kHeaderSize>(b.Data(), kHeaderSize));
  if (!body.empty()) std::memcpy(b.Data() + kHeaderSize, body.data(), body.size());
  (void)b.SetLen(kHeaderSize + body.size());
  return b;
}

// May wake early or spuriously, and does not report a timeout. Callers loop, testing their
// condition and then the deadline again.
template <class CV>
void WaitUntil(CV& cv, Lock& lk, MonoTime deadline) {
  if (deadline == manet::kNoDeadline) {
    cv.wait(lk);
  } else {
    cv.wait_until(lk, deadline);
  }
}

}  // namespace

std::string StreamError::Message() const {
  return fmt::format("stream reset ({}): code: {}", Remote ? "remote" : "local", ErrorCode);
}

// Built once and not freed, so the returned pointer stays valid to the end of the process, static
// destruction included.
const std::vector<Error>* StreamError::Causes() const {
  static const auto* causes = new std::vector<Error>{ErrStreamReset};
  return causes;
}

std::string GoAwayError::Message() const {
  return fmt::format("session shutdown: go away ({}): code: {}", Remote ? "remote" : "local", ErrorCode);
}

Status VerifyConfig(const Config& c) {
  if (c.AcceptBacklog == 0) return Error::New("backlog must be positive");
  // Start takes the shorter of the two intervals as its timer period, so the keep-alive interval
  // is checked only when it is used, while the RTT interval must be positive in both cases.
  if (c.EnableKeepAlive && c.KeepAliveInterval <= Duration::zero()) {
    return Error::New("keep-alive interval must be positive");
  }
  if (c.MeasureRTTInterval <= Duration::zero()) return Error::New("measure-rtt interval must be positive");
  // SYN and ACK frames announce the unsigned difference between this size and the protocol's
  // initial window; a smaller value would wrap to a huge increment.
  if (c.InitialStreamWindowSize < kInitialStreamWindow) return Error::New("InitialStreamWindowSize must be larger or equal 256 kB");
  if (c.MaxStreamWindowSize < c.InitialStreamWindowSize) {
    return Error::New("MaxStreamWindowSize must be larger than the InitialStreamWindowSize");
  }
  // The limit counts the header. It must leave at least one payload byte, or Write would cut empty
  // frames and make no progress.
  if (c.MaxMessageSize <= kHeaderSize || c.MaxMessageSize > kChunkSize) {
    return Error::New("MaxMessageSize must be larger than a header and at most 64 KiB");
  }
  return {};
}

namespace detail {

// A received piece of a stream's data. Read advances `off` and pops the chunk once it reaches the
// buffer's length.
struct Chunk {
  Buffer buf;
  std::size_t off = 0;  // bytes already read from the front
};

// One stream's state; every field is guarded by the session's mutex.
struct StreamState {
  uint32_t id = 0;
  bool incoming = false;
  bool acked = false;       // the peer acknowledged our SYN (outgoing streams)
  bool fin_sent = false;
  // Does not end reading by itself: Read reports end of stream only after the buffered bytes are
  // used up.
  bool fin_received = false;
  bool read_closed = false;
  bool reset = false;
  bool removed = false;     // out of the session's table
  Error reset_err;
  // Bytes we may still send. Write spends it before queueing a frame, and a WindowUpdate adds to
  // it, including one that carries the peer's SYN or ACK.
  uint32_t send_window = kInitialStreamWindow;
  uint32_t recv_window = 0;  // what the peer may still send
  // At rest, this equals recv_window plus buffered plus inflight plus the bytes consumed but not
  // yet credited to the peer. Consumed computes the credit from that sum, so a change to one of
  // them must keep the balance.
  uint32_t recv_target = 0;  // the window's current size (reserved in memory)
  std::deque<Chunk> recv;
  std::size_t buffered = 0;
  std::size_t inflight = 0;  // announced by a Data header, not yet buffered
  // When the window was last credited, or the stream's creation. Consumed measures from here how
  // fast the window was used.
  MonoTime epoch_start{};
  MonoTime read_deadline = manet::kNoDeadline;
  MonoTime write_deadline = manet::kNoDeadline;
  std::condition_variable read_cv;
  std::condition_variable write_cv;
};

// The state shared by the session handle, the stream handles, the reader and the writer. Methods
// that take a Lock& expect mu_ to be held; those that write or wait release it meanwhile, so their
// callers must not assume that state stayed the same across the call.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  // Clients number their streams 1, 3, 5 and servers 2, 4, 6, so both ends can open streams
  // without agreeing on ids first.
  SessionCore(std::shared_ptr<manet::NetConn> conn, bool is_client, Config cfg,
              std::shared_ptr<MemoryManager> mm)
      : cfg_(cfg), client_(is_client), conn_(std::move(conn)), mm_(std::move(mm)),
        next_id_(is_client ? 1 : 2) {}

  // `read`: read the connection (false only for the fuzz target, which feeds it).
  Status Start(bool read = true);
  void Stop();
  std::size_t Feed(std::span<const uint8_t> bytes, std::size_t piece);  // Close, and wait for the session's own reader thread

  Result<std::shared_ptr<Stream>> OpenStream(const vantle::util::ContextPtr& ctx);
  Result<std::shared_ptr<Stream>> AcceptStream();
  void AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                         Session::AcceptStreamDone done);
  void Shutdown(Error err, bool send_goaway, uint32_t code) {
    Lock lk(mu_);
    ShutdownLocked(lk, std::move(err), send_goaway, code);
  }
  bool IsClosed() const {
    std::lock_guard g(mu_);
    return shutdown_;
  }
  Error Err() const {
    std::lock_guard g(mu_);
    return shutdown_err_;
  }
  std::size_t NumStreams() const {
    std::lock_guard g(mu_);
    return streams_.size();
  }
  Duration RTT() const {
    std::lock_guard g(mu_);
    return rtt_;
  }

  // Stream operations (the Stream handle forwards here).
  IOResult Read(StreamState& st, std::span<uint8_t> buf);
  IOResult Write(StreamState& st, std::span<const uint8_t> data);
  Status CloseWrite(StreamState& st);
  Status CloseRead(StreamState& st);
  Status Reset(StreamState& st, uint32_t code);
  Status SetDeadlines(StreamState& st, bool read, bool write, MonoTime t);
  // Tells the Stream destructor whether a reset is still needed. Closing both halves locally is
  // enough, even if the peer's FIN is still to come.
  bool FullyClosed(StreamState& st) {
    std::lock_guard g(mu_);
    return shutdown_ || st.removed || (st.fin_sent && st.read_closed);
  }
  uint32_t ReceiveWindowSize(StreamState& st) {
    std::lock_guard g(mu_);
    return st.recv_target;
  }
  uint32_t SendWindow(StreamState& st) {
    std::lock_guard g(mu_);
    return st.send_window;
  }

 private:
  // Why a pump stopped: the read would block, the byte budget was used up and more may be waiting,
  // or the session ended and no further read should follow.
  enum class Pumped { Blocked, Budget, Done };
  // A queued frame. `ping_reply` lets the writer free a place in the ping backlog, and `data`
  // marks frames that count towards coalescing.
  struct Out {
    Buffer frame;
    uint64_t seq;
    bool ping_reply;
    bool data;
  };
  // The parser's position, kept between reads because a header or body may arrive in pieces of
  // different sizes. Either a header is being filled, or `body_left` bytes of a Data frame are
  // still due.
  struct ReadState {
    uint8_t hdr[kHeaderSize];
    std::size_t hdr_have = 0;
    bool in_body = false;
    uint32_t body_left = 0;
    // A FIN on a Data frame takes effect after its body, or the reader could see the end of the
    // stream before the last bytes.
    bool fin_after = false;
    std::shared_ptr<StreamState> target;  // null: the body is discarded
    Buffer stage;
    std::size_t staged = 0;
  };

  // Reading (only ever one reader at a time: the queue's job or the reader thread).
  void OnReadable();
  void ReadLoop();
  template <class ReadFn>
  Pumped Pump(ReadFn&& read, std::size_t budget, bool flush_each);
  std::span<uint8_t> NextDest();
  bool Advance(std::size_t n);
  bool HandleHeader();
  void FlushStaged();
  void EndBody();
  void OnReadError(const Error& err);

  // Frame handling, with mu_ held. False: the session ended.
  bool HandleData(Lock& lk, const Header& h);
  bool HandleWindowUpdate(Lock& lk, const Header& h);
  void HandlePing(Lock& lk, const Header& h);
  void HandleGoAway(Lock& lk, const Header& h);
  // The stream a frame addresses after its flags are applied; null when it has none.
  std::shared_ptr<StreamState> ApplyFlags(Lock& lk, const Header& h, bool& ok);
  std::shared_ptr<StreamState> AcceptSYN(Lock& lk, uint32_t id, bool& ok);
  void ApplyFIN(Lock& lk, StreamState& st);
  void ApplyRST(Lock& lk, StreamState& st, Error err);
  void Consumed(Lock& lk, StreamState& st, bool write_now);
  void MaybeRemove(StreamState& st);
  void Remove(StreamState& st);
  // Takes the oldest stream of the backlog for an accepter and queues its ACK; the
  // frame's sequence number goes to `seq` (0: the stream was reset meanwhile).
  std::shared_ptr<StreamState> TakeAcceptedLocked(Lock& lk, uint64_t& seq);
  // Hands backlogged streams to completion-form accepters while both wait.
  void ServeAccepterLocked(Lock& lk);
  void ProtocolError(Lock& lk, Error err) { ShutdownLocked(lk, std::move(err), true, kGoAwayProtocolError); }

  // Writing.
  uint64_t EnqueueLocked(Buffer frame, bool ping_reply = false, bool data = false);
  void KickLocked(Lock& lk);
  Status WriteAndWait(Lock& lk, uint64_t seq);
  void WriteAsWriter(Lock& lk, uint64_t seq);
  void WriteLoop(Lock& lk, uint64_t until_seq);
  Status WriteBatch(std::vector<Buffer>& frames);

  // Pings and ending.
  // `kick`: make sure it is written now (false: the caller writes right after).
  void SendPingLocked(Lock& lk, bool kick = true);
  void OnPingTick();
  void OnPingTimeout();
  void WriteFailedLocked(Lock& lk, Error err);
  void OnDrainTimeout();
  void ShutdownLocked(Lock& lk, Error err, bool send_goaway, uint32_t code);
  void CloseConnLocked();
  Error ErrLocked() const { return shutdown_err_ ? shutdown_err_ : ErrSessionShutdown; }

  const Config cfg_;
  const bool client_;
  const std::shared_ptr<manet::NetConn> conn_;
  const std::shared_ptr<MemoryManager> mm_;
  manet::PollableReader* pollable_ = nullptr;

  mutable std::mutex mu_;
  bool shutdown_ = false;
  Error shutdown_err_;
  bool close_after_flush_ = false;
  bool conn_closed_ = false;
  // A write on the connection failed: nothing more is written, and the reader gets to
  // reach the end of what the peer sent (its GoAway, say) before this error ends the
  // session.
  Error write_err_;
  bool reading_ = false;  // a reader of the session's own reads the connection
  bool remote_goaway_ = false;
  uint32_t next_id_;
  // Streams that still take frames. A removed stream leaves the table while its handle keeps the
  // state alive, so unread bytes remain readable.
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  // Streams the peer opened that nobody has accepted yet. One that was reset meanwhile stays here
  // until it is taken.
  std::deque<std::shared_ptr<StreamState>> backlog_;
  std::condition_variable accept_cv_;
  // Completion-form accepters; the Stream handle is made on the accepter's target.
  vantle::util::CompletionQueue<std::shared_ptr<StreamState>> accepters_;
  uint32_t num_incoming_ = 0;
  // Our streams still waiting for the peer's ACK; OpenStream blocks at AcceptBacklog of them. It
  // goes down once per stream, on the ACK or on removal before it.
  uint32_t unacked_outgoing_ = 0;
  std::condition_variable open_cv_;

  std::deque<Out> sendq_;
  std::size_t queued_data_bytes_ = 0;
  uint64_t next_seq_ = 1;
  // The queue is first in, first out, so one number says that the frames up to it were written,
  // and a caller waits until it reaches its own.
  uint64_t written_seq_ = 0;
  // Held by one thread, or by a submitted pool job, from before it writes until it gives the role
  // up. It keeps connection writes in order while mu_ is released.
  bool writer_active_ = false;
  // Callers blocked in WriteAndWait behind an active writer. KickLocked wakes them to take the
  // role rather than submit a pool job.
  int write_waiters_ = 0;
  uint32_t ping_replies_queued_ = 0;
  std::condition_variable written_cv_;  // frames written, or the writer role is free
  std::condition_variable more_cv_;     // frames queued (for a coalescing writer)

  uint32_t ping_id_ = 0;
  bool ping_outstanding_ = false;
  MonoTime ping_sent_{};
  Duration rtt_{0};

  ReadState rs_;  // the reader's alone
  std::shared_ptr<vantle::util::SerialQueue> queue_;
  std::unique_ptr<vantle::util::FdWatch> watch_;
  std::thread reader_;
  vantle::util::Timer ping_timer_;
  vantle::util::Timer ping_timeout_;
  vantle::util::Timer drain_timeout_;
};

Status SessionCore::Start(bool read) {
  queue_ = vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor(), "yamux session");
  // The core owns the timers and the watch, so a strong reference in their callbacks would be a
  // cycle that keeps it alive. With a weak one, a callback that runs after the core is gone does
  // nothing.
  std::weak_ptr<SessionCore> weak = weak_from_this();
  auto& timers = vantle::util::DefaultTimerService();
  Duration every = cfg_.MeasureRTTInterval;
  // One periodic ping serves both RTT measurement and keep-alive, so the shorter interval wins: 30
  // s and 10 s give a ping tick every 10 s.
  if (cfg_.EnableKeepAlive) every = std::min(every, cfg_.KeepAliveInterval);
  ping_timer_ = vantle::util::Timer(timers, queue_, [weak] {
    if (auto c = weak.lock()) c->OnPingTick();
  });
  ping_timeout_ = vantle::util::Timer(timers, queue_, [weak] {
    if (auto c = weak.lock()) c->OnPingTimeout();
  });
  drain_timeout_ = vantle::util::Timer(timers, queue_, [weak] {
    if (auto c = weak.lock()) c->OnDrainTimeout();
  });
  reading_ = read;
  pollable_ = dynamic_cast<manet::PollableReader*>(conn_.get());
  if (!read) {
    // fed by the caller
  } else if (pollable_ != nullptr) {
    auto w = vantle::util::DefaultFdPoller().Watch(pollable_->ReadinessFd(), queue_, [weak] {
      if (auto c = weak.lock()) c->OnReadable();
    });
    if (!w) return w.error();
    watch_ = std::move(*w);
    // A layer below may already hold bytes its descriptor no longer shows: read first,
    // and wait for readiness only once that would block.
    queue_->Post([weak] {
      if (auto c = weak.lock()) c->OnReadable();
    });
  } else {
    // A connection that cannot be polled gets its own blocking thread. The thread holds the core
    // strongly, so the core lasts until ReadLoop returns.
    reader_ = std::thread([self = shared_from_this()] { self->ReadLoop(); });
  }
  ping_timer_.ResetPeriodic(Now() + every, every);
  return {};
}

// Relies on the shutdown's close of the connection to end a blocked Read, since the join waits for
// that. If an earlier shutdown is still flushing its GoAway, this one changes nothing and the
// writer closes the connection afterwards.
void SessionCore::Stop() {
  Shutdown(ErrSessionShutdown, false, 0);
  if (!reader_.joinable()) return;
  // Stopped from the reader itself (a callback it runs): nobody would join it later,
  // and it holds the session until it returns, so it may run to its end detached.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

// ---- Reading ----

std::size_t SessionCore::Feed(std::span<const uint8_t> bytes, std::size_t piece) {
  // Empty input stands for the end of the connection, while input that runs out only means that a
  // read would block. Parser state survives between calls, so a frame may be split across several
  // feeds.
  const bool eof = bytes.empty();
  auto from = [&](std::span<uint8_t> b) -> IOResult {
    if (bytes.empty()) return {0, eof ? manet::ErrEOF : manet::ErrWouldBlock};
    const std::size_t n = std::min({b.size(), piece, bytes.size()});
    std::memcpy(b.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    return {n, {}};
  };
  (void)Pump(from, SIZE_MAX, false);
  std::lock_guard g(mu_);
  return backlog_.size();
}

void SessionCore::OnReadable() {
  const Pumped p = Pump([this](std::span<uint8_t> b) { return pollable_->TryRead(b); }, kReadBudget, false);
  // Posting again instead of looping gives other work a turn on the executor. The watch is not
  // armed here, because bytes may be left that would raise no new readiness.
  if (p == Pumped::Budget) {
    std::weak_ptr<SessionCore> weak = weak_from_this();
    queue_->Post([weak] {
      if (auto c = weak.lock()) c->OnReadable();
    });
  } else if (p == Pumped::Blocked) {
    Lock lk(mu_);
    // Checked under mu_ together with arming, so a watch that ShutdownLocked has cancelled is not
    // armed again.
    if (shutdown_) return;
    if (Status s = watch_->Arm(); !s) ShutdownLocked(lk, s.error(), false, 0);
  }
}

void SessionCore::ReadLoop() {
  (void)Pump([this](std::span<uint8_t> b) { return conn_->Read(b); }, SIZE_MAX, true);
}

// Drives the parser until the source blocks, the budget is spent or the session ends. A blocking
// source needs `flush_each`, since its next read may wait for long while staged bytes sit
// undelivered; a non-blocking source gathers several reads and flushes when it would block.
template <class ReadFn>
SessionCore::Pumped SessionCore::Pump(ReadFn&& read, std::size_t budget, bool flush_each) {
  for (;;) {
    if (IsClosed()) return Pumped::Done;
    const IOResult r = read(NextDest());
    if (r.N > 0) {
      if (!Advance(r.N)) return Pumped::Done;
      if (flush_each) FlushStaged();
      // Compared before the subtraction below, so the unsigned budget cannot wrap.
      if (r.N >= budget) {
        FlushStaged();
        return Pumped::Budget;
      }
      budget -= r.N;
      continue;
    }
    // Must come before OnReadError: once the session is shut down, FlushStaged drops the bytes
    // that arrived just before the end.
    FlushStaged();
    if (r.Err == manet::ErrWouldBlock) return Pumped::Blocked;
    // A read that returns neither bytes nor an error counts as the end of the session.
    OnReadError(r.Err ? r.Err : ErrSessionShutdown);
    return Pumped::Done;
  }
}

// Limits the next read to the rest of the current header or body, so a read does not cross a frame
// boundary and no leftover bytes need moving. The span is not empty: a full header is handled at
// once, and a full stage is flushed.
std::span<uint8_t> SessionCore::NextDest() {
  if (!rs_.in_body) return {rs_.hdr + rs_.hdr_have, kHeaderSize - rs_.hdr_have};
  if (!rs_.stage) rs_.stage = vantle::util::DefaultBufferPool().Get(kChunkSize);
  const std::size_t room = rs_.stage.Cap() - rs_.staged;
  return {rs_.stage.Data() + rs_.staged, std::min<std::size_t>(room, rs_.body_left)};
}

// Returns false once the session has ended. With a stage of 65,536 bytes and no flush in between,
// a body of 100,000 bytes is delivered as 65,536 and then 34,464, and EndBody follows the second
// part.
bool SessionCore::Advance(std::size_t n) {
  if (!rs_.in_body) {
    rs_.hdr_have += n;
    return rs_.hdr_have < kHeaderSize || HandleHeader();
  }
  rs_.staged += n;
  rs_.body_left -= static_cast<uint32_t>(n);
  if (rs_.body_left == 0 || rs_.staged == rs_.stage.Cap()) FlushStaged();
  if (rs_.body_left == 0) EndBody();
  return true;
}

bool SessionCore::HandleHeader() {
  // Cleared before dispatch, so whatever the frame turns out to be, the next header starts at the
  // beginning of the array.
  rs_.hdr_have = 0;
  Lock lk(mu_);
  if (shutdown_) return false;
  auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(rs_.hdr, kHeaderSize));
  if (!h) {
    ProtocolError(lk, h.error());
    return false;
  }
  switch (h->Type) {
    case FrameType::Data:
      return HandleData(lk, *h);
    case FrameType::WindowUpdate:
      return HandleWindowUpdate(lk, *h);
    case FrameType::Ping:
      HandlePing(lk, *h);
      return !shutdown_;
    case FrameType::GoAway:
      HandleGoAway(lk, *h);
      return !shutdown_;
  }
  return true;
}

void SessionCore::FlushStaged() {
  if (rs_.staged == 0) return;
  const std::size_t n = rs_.staged;
  // Cleared first, so the early returns below discard the bytes and the stage can be filled again.
  rs_.staged = 0;
  Lock lk(mu_);
  StreamState* st = rs_.target.get();
  // Bodies for streams that are unknown or gone are still read off the connection and dropped
  // here, which keeps the parser aligned with the next header.
  if (st == nullptr || st->reset || st->removed || shutdown_) return;
  st->inflight -= n;
  if (st->read_closed) {
    // Nobody will read it: count it consumed so the peer is not stalled.
    Consumed(lk, *st, false);
    return;
  }
  auto& q = st->recv;
  // Picks the cheapest way to keep the bytes without wasting memory. They join the last chunk if
  // it has room; otherwise a stage at least half full (32,768 bytes) is handed over whole, and
  // less is copied into a buffer of its own. So 40,000 bytes move without a copy, while 100 bytes
  // do not hold on to a 64 KiB buffer.
  if (!q.empty() && q.back().buf.Cap() - q.back().buf.Len() >= n) {
    Buffer& tail = q.back().buf;
    std::memcpy(tail.Data() + tail.Len(), rs_.stage.Data(), n);
    (void)tail.SetLen(tail.Len() + n);
  } else if (n >= kChunkSize / 2) {
    (void)rs_.stage.SetLen(n);
    q.push_back({std::move(rs_.stage), 0});
    // Leaves no buffer behind, so NextDest fetches a new one and does not write into the chunk
    // just queued.
    rs_.stage = Buffer();
  } else {
    Buffer b = vantle::util::DefaultBufferPool().Get(n);
    std::memcpy(b.Data(), rs_.stage.Data(), n);
    (void)b.SetLen(n);
    q.push_back({std::move(b), 0});
  }
  st->buffered += n;
  st->read_cv.notify_all();
}

void SessionCore::EndBody() {
  rs_.in_body = false;
  std::shared_ptr<StreamState> st = std::move(rs_.target);
  if (st && rs_.fin_after) {
    Lock lk(mu_);
    // The stream may have been reset or the session ended while the body was arriving, so both are
    // checked again.
    if (!shutdown_ && !st->removed) ApplyFIN(lk, *st);
  }
}

void SessionCore::OnReadError(const Error& err) {
  Lock lk(mu_);
  if (shutdown_) return;
  if (write_err_) {
    // The peer is gone and said nothing more: the failed write is the first sign.
    ShutdownLocked(lk, write_err_, false, 0);
  } else if (err == manet::ErrEOF) {
    ShutdownLocked(lk, ErrSessionShutdown, false, 0);
  } else {
    // Lists both the shutdown sentinel and the read error as causes, so a caller can match either.
    ShutdownLocked(lk, Error::WithCauses(fmt::format("session shutdown: {}", err.Message()), {ErrSessionShutdown, err}),
                   false, 0);
  }
}

// ---- Frames ----

std::shared_ptr<StreamState> SessionCore::ApplyFlags(Lock& lk, const Header& h, bool& ok) {
  // A null result with `ok` still true means the frame is ignored but the session goes on, so
  // HandleData must still skip the body. `ok` false means a protocol error has ended the session.
  ok = true;
  std::shared_ptr<StreamState> st;
  if (h.Flags & kFlagSYN) {
    st = AcceptSYN(lk, h.StreamID, ok);
    if (!ok || !st) return nullptr;
  } else {
    auto it = streams_.find(h.StreamID);
    if (it == streams_.end()) return nullptr;  // closed or reset already: ignored
    st = it->second;
  }
  // The `acked` flag makes a repeated ACK harmless; a second decrement would wrap the unsigned
  // counter.
  if ((h.Flags & kFlagACK) && !st->incoming && !st->acked) {
    st->acked = true;
    --unacked_outgoing_;
    open_cv_.notify_all();
  }
  if (h.Flags & kFlagRST) {
    // The reset code rides in the Length of a WindowUpdate; a Data frame's Length is
    // its payload.
    const uint32_t code = h.Type == FrameType::WindowUpdate ? h.Length : 0;
    ApplyRST(lk, *st, code != 0 ? vantle::util::MakeError<StreamError>(code, true) : ErrStreamReset);
    return nullptr;
  }
  return st;
}

std::shared_ptr<StreamState> SessionCore::AcceptSYN(Lock& lk, uint32_t id, bool& ok) {
  const bool odd = (id % 2) == 1;
  // A SYN must carry the other side's parity. For id 3, a client sees odd == client_ and ends the
  // session, while a server accepts it.
  if (id == 0 || odd == client_) {
    ProtocolError(lk, ErrInvalidStreamID);
    ok = false;
    return nullptr;
  }
  if (streams_.count(id) != 0) {
    ProtocolError(lk, ErrDuplicateStream);
    ok = false;
    return nullptr;
  }
  // Going over a limit costs the peer one stream, not the session: the SYN is answered with RST.
  // Memory is reserved last, so a refusal by the count limits leaves nothing to release.
  bool refuse = num_incoming_ >= cfg_.MaxIncomingStreams || backlog_.size() >= cfg_.AcceptBacklog;
  if (!refuse && mm_) refuse = !mm_->ReserveMemory(cfg_.InitialStreamWindowSize, kInitialWindowPriority);
  if (refuse) {
    EnqueueLocked(MakeFrame(FrameType::WindowUpdate, kFlagRST, id, 0));
    KickLocked(lk);
    return nullptr;
  }
  auto st = std::make_shared<StreamState>();
  st->id = id;
  st->incoming = true;
  // The full window counts on our side from now on, though the peer learns of the part above the
  // initial window only with the ACK sent on accept. Until then it has less credit than we would
  // allow.
  st->recv_window = st->recv_target = cfg_.InitialStreamWindowSize;
  st->epoch_start = Now();
  streams_.emplace(id, st);
  ++num_incoming_;
  backlog_.push_back(st);
  // Wakes one blocking accepter, then offers the backlog to the completion-form ones. These may
  // take the stream first, which is why AcceptStream tests the backlog again after waking.
  accept_cv_.notify_one();
  ServeAccepterLocked(lk);
  return st;
}

bool SessionCore::HandleData(Lock& lk, const Header& h) {
  bool ok = true;
  std::shared_ptr<StreamState> st = ApplyFlags(lk, h, ok);
  if (!ok) return false;
  // The announced length is checked and charged in full before any body byte is read, so a peer
  // over its window is stopped at the header. With a window of 262,144, a 1,000-byte frame leaves
  // 261,144 and puts 1,000 in flight.
  if (st && h.Length > st->recv_window) {
    ProtocolError(lk, ErrRecvWindowExceeded);
    return false;
  }
  if (st) {
    st->recv_window -= h.Length;
    st->inflight += h.Length;
  }
  const bool fin = (h.Flags & kFlagFIN) && (h.Flags & kFlagRST) == 0;
  if (h.Length == 0) {
    if (st && fin) ApplyFIN(lk, *st);
    return true;
  }
  // Set even when no stream was found: the body follows on the connection and has to be consumed
  // either way.
  rs_.in_body = true;
  rs_.body_left = h.Length;
  rs_.fin_after = fin;
  rs_.target = std::move(st);
  return true;
}

bool SessionCore::HandleWindowUpdate(Lock& lk, const Header& h) {
  bool ok = true;
  std::shared_ptr<StreamState> st = ApplyFlags(lk, h, ok);
  if (!ok || !st) return ok;
  // May remove the stream from the table; the local shared pointer keeps it alive for the lines
  // below.
  if (h.Flags & kFlagFIN) ApplyFIN(lk, *st);
  // Added in 64 bits and capped, so a large increment cannot wrap to a small window: 4,294,967,000
  // plus 1,000 becomes 4,294,967,295.
  const uint64_t grown = uint64_t{st->send_window} + h.Length;
  st->send_window = static_cast<uint32_t>(std::min<uint64_t>(grown, UINT32_MAX));
  st->write_cv.notify_all();
  return true;
}

void SessionCore::HandlePing(Lock& lk, const Header& h) {
  if (h.Flags & kFlagSYN) {
    if (ping_replies_queued_ >= cfg_.PingBacklog) return;  // too many unanswered: dropped
    ++ping_replies_queued_;
    EnqueueLocked(MakeFrame(FrameType::Ping, kFlagACK, 0, h.Length), /*ping_reply=*/true);
    KickLocked(lk);
    return;
  }
  // An ACK with another id, or one that comes when no ping is outstanding, is ignored and leaves
  // the RTT untouched.
  if ((h.Flags & kFlagACK) && ping_outstanding_ && h.Length == ping_id_) {
    ping_outstanding_ = false;
    // Kept at 1 ns or more because zero means that nothing has been measured yet, which is what
    // makes opening and accepting send a ping.
    rtt_ = std::max<Duration>(Now() - ping_sent_, std::chrono::nanoseconds(1));
    ping_timeout_.Stop();
  }
}

void SessionCore::HandleGoAway(Lock& lk, const Header& h) {
  // A normal GoAway stops new outgoing streams and wakes blocked openers to fail, while existing
  // streams carry on. Other codes end the session.
  if (h.Length == kGoAwayNormal) {
    remote_goaway_ = true;
    open_cv_.notify_all();
    return;
  }
  ShutdownLocked(lk, vantle::util::MakeError<GoAwayError>(h.Length, true), false, 0);
}

void SessionCore::ApplyFIN(Lock&, StreamState& st) {
  st.fin_received = true;
  st.read_cv.notify_all();
  MaybeRemove(st);
}

// Unlike a FIN, a reset discards the unread bytes, and later reads and writes return its error.
void SessionCore::ApplyRST(Lock&, StreamState& st, Error err) {
  st.reset = true;
  st.reset_err = std::move(err);
  st.recv.clear();
  st.buffered = 0;
  Remove(st);
  st.read_cv.notify_all();
  st.write_cv.notify_all();
}

void SessionCore::MaybeRemove(StreamState& st) {
  if (st.fin_sent && st.fin_received) Remove(st);
}

// Drops the table's reference, so the caller must hold its own to `st`. The `removed` flag lets
// the counters and the memory be given back once, whichever of reset and double FIN comes first.
void SessionCore::Remove(StreamState& st) {
  if (st.removed) return;
  st.removed = true;
  streams_.erase(st.id);
  if (st.incoming) {
    --num_incoming_;
  } else if (!st.acked) {
    --unacked_outgoing_;
    open_cv_.notify_all();
  }
  // recv_target is the initial reservation plus the growth granted since, so this returns the
  // stream's whole share. After shutdown the memory manager has been told Done, and nothing more
  // is released to it.
  if (mm_ && !shutdown_) mm_->ReleaseMemory(st.recv_target);
}

// Credits the peer with what the reader consumed once half the window is free, and
// doubles the window when that happened quickly (the window, not the reader, limited
// the flow), as far as the maximum and the memory manager allow.
void SessionCore::Consumed(Lock& lk, StreamState& st, bool write_now) {
  // What the reader has used but the peer has not been credited for. With a target of 262,144, a
  // window of 100,000, 20,000 buffered and 2,144 in flight, this is 140,000, more than half of the
  // target (131,072), so an update goes out.
  uint32_t delta = st.recv_target - st.recv_window - static_cast<uint32_t>(st.buffered + st.inflight);
  if (delta < st.recv_target / 2 || st.removed || st.fin_received) return;
  const MonoTime now = Now();
  // With an RTT of 50 ms the window grows if it was half used within 200 ms; with 1 ms, the 10 ms
  // floor applies.
  const Duration epoch = std::max<Duration>(rtt_ * 4, kMinGrowthEpoch);
  if (now - st.epoch_start < epoch && st.recv_target < cfg_.MaxStreamWindowSize) {
    const uint32_t target = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{st.recv_target} * 2, cfg_.MaxStreamWindowSize));
    const uint32_t grow = target - st.recv_target;
    // A refused reservation only prevents the growth; the credit is still sent. In the example
    // above, doubling to 524,288 raises the credit to 402,144 and the window to 502,144, which
    // again leaves room for the 22,144 bytes held.
    if (!mm_ || mm_->ReserveMemory(grow, kWindowGrowthPriority)) {
      st.recv_target = target;
      delta += grow;
    }
  }
  st.epoch_start = now;
  st.recv_window += delta;
  const uint64_t seq = EnqueueLocked(MakeFrame(FrameType::WindowUpdate, 0, st.id, delta));
  // A stream reader may write the update on its own thread. The connection's reader passes false,
  // because blocking on a write would stop it draining the peer, and both ends could then stall.
  if (write_now && !writer_active_) {
    WriteAsWriter(lk, seq);
  } else {
    KickLocked(lk);
  }
}

// ---- Writing ----

uint64_t SessionCore::EnqueueLocked(Buffer frame, bool ping_reply, bool data) {
  // Only queues the frame; the caller must then kick or become the writer. Numbers start at 1, so
  // 0 can stand for no frame in the accept path.
  const uint64_t seq = next_seq_++;
  if (data) queued_data_bytes_ += frame.Len();
  sendq_.push_back({std::move(frame), seq, ping_reply, data});
  more_cv_.notify_one();
  return seq;
}

// Makes sure someone writes what is queued: the active writer, a blocked caller
// that takes the role, or a job on the blocking pool.
void SessionCore::KickLocked(Lock& lk) {
  if (writer_active_ || sendq_.empty() || conn_closed_ || write_err_) return;
  if (write_waiters_ > 0) {
    written_cv_.notify_all();
    return;
  }
  // Taken before the job runs, so further kicks do not submit a second one. The job holds the core
  // alive and writes until the queue is empty.
  writer_active_ = true;
  Status s = vantle::util::DefaultBlockingPool().Submit([self = shared_from_this()] {
    Lock l(self->mu_);
    self->WriteLoop(l, UINT64_MAX);
  });
  if (!s) {
    writer_active_ = false;
    ShutdownLocked(lk, s.error(), false, 0);
  }
}

Status SessionCore::WriteAndWait(Lock& lk, uint64_t seq) {
  for (;;) {
    // Tested before the failure states, so a frame that did go out counts as success even if the
    // connection closed right after.
    if (written_seq_ >= seq) return {};
    if (conn_closed_) return ErrLocked();
    if (write_err_) {
      // Nothing will be written; the session ends once the reader is done.
      if (shutdown_) return ErrLocked();
      written_cv_.wait(lk);
      continue;
    }
    // With the role free, the caller writes its own frame instead of waiting for a pool thread.
    if (!writer_active_) {
      WriteAsWriter(lk, seq);
      continue;
    }
    ++write_waiters_;
    written_cv_.wait(lk);
    --write_waiters_;
  }
}

// The caller must have seen under this same lock that no writer is active.
void SessionCore::WriteAsWriter(Lock& lk, uint64_t seq) {
  writer_active_ = true;
  WriteLoop(lk, seq);
}

// Writes in batches until frame `until_seq` is out, then gives up the role. A batch takes the
// whole queue: with 5, 6 and 7 queued and a target of 5, the three go out together and the waiters
// for 6 and 7 are done as well.
void SessionCore::WriteLoop(Lock& lk, uint64_t until_seq) {
  std::vector<Buffer> batch;
  while (!sendq_.empty() && !conn_closed_ && !write_err_ && written_seq_ < until_seq) {
    const bool has_data = queued_data_bytes_ > 0;
    // Only small amounts of data wait for company. A batch of control frames alone goes out at
    // once, and queued data that reaches the threshold ends the wait early.
    if (has_data && queued_data_bytes_ < kCoalesceBytes && cfg_.WriteCoalesceDelay > Duration::zero()) {
      more_cv_.wait_for(lk, cfg_.WriteCoalesceDelay,
                        [&] { return queued_data_bytes_ >= kCoalesceBytes || conn_closed_; });
      if (conn_closed_) break;
    }
    uint64_t last = 0;
    uint32_t replies = 0;
    while (!sendq_.empty()) {
      Out& o = sendq_.front();
      if (o.data) queued_data_bytes_ -= o.frame.Len();
      replies += o.ping_reply;
      last = o.seq;
      batch.push_back(std::move(o.frame));
      sendq_.pop_front();
    }
    // Released so that readers and other senders can go on during a slow write. New frames join
    // the queue for the next round, and the writer role keeps them from overtaking this batch.
    lk.unlock();
    Status s = WriteBatch(batch);
    batch.clear();
    lk.lock();
    // Replies count against the ping backlog until their write is over, so a peer that pings
    // without reading cannot grow the queue past that limit.
    ping_replies_queued_ -= replies;
    if (!s) {
      writer_active_ = false;
      WriteFailedLocked(lk, s.error());
      written_cv_.notify_all();
      return;
    }
    written_seq_ = last;
    written_cv_.notify_all();
  }
  writer_active_ = false;
  // Completes a shutdown that queued a GoAway: the connection closes once the queue is empty.
  // KickLocked then finds another writer for frames left when the target was reached before the
  // queue ran dry.
  if (close_after_flush_ && sendq_.empty()) CloseConnLocked();
  KickLocked(lk);
  written_cv_.notify_all();
}

// The deadline is set once and covers the whole batch. Small frames are gathered into one write
// and large ones go out directly, after a flush that keeps the order: frames of 100, 200, 20,000
// and 50 bytes become writes of 300, 20,000 and 50.
Status SessionCore::WriteBatch(std::vector<Buffer>& frames) {
  (void)conn_->SetWriteDeadline(Now() + cfg_.ConnectionWriteTimeout);
  Buffer gathered;
  auto write = [&](std::span<const uint8_t> bytes) -> Status {
    const IOResult r = conn_->Write(bytes);
    if (!r.Err) return {};
    if (r.Err.Timeout()) return ErrConnectionWriteTimeout;
    return Error::WithCauses(fmt::format("session shutdown: {}", r.Err.Message()), {ErrSessionShutdown, r.Err});
  };
  auto flush = [&]() -> Status {
    if (!gathered || gathered.Len() == 0) return {};
    Status s = write(gathered.Bytes());
    (void)gathered.SetLen(0);
    return s;
  };
  for (Buffer& f : frames) {
    if (f.Len() >= kDirectWriteSize) {
      VTRY(flush());
      VTRY(write(f.Bytes()));
      continue;
    }
    if (!gathered) gathered = vantle::util::DefaultBufferPool().Get(kChunkSize);
    // A gathered frame is below kDirectWriteSize, so it fits once the buffer has been flushed.
    if (gathered.Cap() - gathered.Len() < f.Len()) VTRY(flush());
    std::memcpy(gathered.Data() + gathered.Len(), f.Data(), f.Len());
    (void)gathered.SetLen(gathered.Len() + f.Len());
  }
  return flush();
}

// ---- Pings and ending ----

void SessionCore::SendPingLocked(Lock& lk, bool kick) {
  // One ping is outstanding at a time. A tick that finds it unanswered sends nothing, so it does
  // not push the timeout back either.
  if (ping_outstanding_ || shutdown_) return;
  ++ping_id_;
  ping_outstanding_ = true;
  ping_sent_ = Now();
  EnqueueLocked(MakeFrame(FrameType::Ping, kFlagSYN, 0, ping_id_));
  // Without keep-alive a missing answer does not end the session; the ping stays outstanding, and
  // no other is sent until its ACK arrives.
  if (cfg_.EnableKeepAlive) ping_timeout_.ResetAfter(cfg_.ConnectionWriteTimeout);
  if (kick) KickLocked(lk);
}

void SessionCore::OnPingTick() {
  Lock lk(mu_);
  SendPingLocked(lk);
}

void SessionCore::OnPingTimeout() {
  Lock lk(mu_);
  // Checked again because the ACK may have been handled after the timer fired but before this job
  // took the lock.
  if (ping_outstanding_ && !shutdown_) ShutdownLocked(lk, ErrKeepAliveTimeout, false, 0);
}

// A peer that ends the session sends its GoAway and closes; a frame this side writes
// meanwhile (a ping reply, a window update) may then fail before the reader has
// reached the GoAway, which is still in the connection. The peer's stated reason is
// the session's error, so a failed write only stops the writing and lets the reader
// run to the end of the connection, which a closed peer reaches at once. A stalled
// write, or a session without a reader of its own, ends the session at once; a
// connection whose read side stays open ends it after the connection write timeout.
void SessionCore::WriteFailedLocked(Lock& lk, Error err) {
  if (shutdown_) {
    CloseConnLocked();  // the GoAway being flushed will not get through
    return;
  }
  if (!reading_ || err.Timeout()) {
    ShutdownLocked(lk, std::move(err), false, 0);
    return;
  }
  write_err_ = std::move(err);
  // Frames queued from here on are not written, as KickLocked and WriteLoop both stop on
  // write_err_. Callers in WriteAndWait stay blocked until the session ends and then get its
  // error.
  sendq_.clear();
  queued_data_bytes_ = 0;
  drain_timeout_.ResetAfter(cfg_.ConnectionWriteTimeout);
}

void SessionCore::OnDrainTimeout() {
  Lock lk(mu_);
  if (!shutdown_ && write_err_) ShutdownLocked(lk, write_err_, false, 0);
}

// The first call wins, and its error is what callers get from then on. The stream table is left as
// it is, so bytes already buffered can still be read.
void SessionCore::ShutdownLocked(Lock& lk, Error err, bool send_goaway, uint32_t code) {
  if (shutdown_) return;
  shutdown_ = true;
  shutdown_err_ = std::move(err);
  for (auto& [id, st] : streams_) {
    st->read_cv.notify_all();
    st->write_cv.notify_all();
  }
  backlog_.clear();
  for (auto& a : accepters_.ClaimAll()) a->Finish(ErrLocked());
  if (mm_) mm_->Done();
  ping_timer_.Stop();
  ping_timeout_.Stop();
  drain_timeout_.Stop();
  if (watch_) watch_->Cancel();
  // The GoAway path leaves the connection open for the writer, which closes it after the flush. If
  // the connection is closed or a write has failed, no GoAway could get through, so the close
  // happens right here.
  if (send_goaway && !conn_closed_ && !write_err_) {
    EnqueueLocked(MakeFrame(FrameType::GoAway, 0, 0, code));
    close_after_flush_ = true;
    KickLocked(lk);
  } else {
    CloseConnLocked();
  }
  accept_cv_.notify_all();
  open_cv_.notify_all();
  written_cv_.notify_all();
  more_cv_.notify_all();
}

// Drops unwritten frames without waking their senders; the callers notify written_cv_ afterwards,
// and must keep doing so.
void SessionCore::CloseConnLocked() {
  if (conn_closed_) return;
  conn_closed_ = true;
  sendq_.clear();
  queued_data_bytes_ = 0;
  (void)conn_->Close();
}

// ---- Opening and accepting ----

Result<std::shared_ptr<Stream>> SessionCore::OpenStream(const vantle::util::ContextPtr& ctx) {
  // Turns the end of the context into a wakeup of open_cv_. The callback takes mu_, so it cannot
  // slip between the Done check and the wait. Being declared before the lock, it is also destroyed
  // after mu_ is released.
  vantle::util::ScopedDoneCallback on_done(
      ctx,
      [](void* p) {
        auto* self = static_cast<SessionCore*>(p);
        std::lock_guard g(self->mu_);
        self->open_cv_.notify_all();
      },
      this);
  Lock lk(mu_);
  for (;;) {
    if (shutdown_) return ErrLocked();
    if (remote_goaway_) return ErrRemoteGoAway;
    if (ctx->Done()) return ctx->Err();
    // With an AcceptBacklog of 2, a third open waits until one of the first two is acknowledged or
    // removed.
    if (unacked_outgoing_ < cfg_.AcceptBacklog) break;
    open_cv_.wait(lk);
  }
  // Stops before the step of 2 could wrap: the last usable id is 4,294,967,293 for a client and
  // 4,294,967,292 for a server. The lock is held from here until the SYN is queued, so SYNs leave
  // in rising id order.
  if (next_id_ >= UINT32_MAX - 1) return ErrStreamsExhausted;
  if (mm_) VTRY(mm_->ReserveMemory(cfg_.InitialStreamWindowSize, kInitialWindowPriority));
  auto st = std::make_shared<StreamState>();
  st->id = next_id_;
  next_id_ += 2;
  st->recv_window = st->recv_target = cfg_.InitialStreamWindowSize;
  st->epoch_start = Now();
  streams_.emplace(st->id, st);
  ++unacked_outgoing_;
  // The SYN carries only the part above the initial window, which the peer assumes by itself: a
  // configured 1,048,576 bytes gives 786,432.
  const uint64_t seq = EnqueueLocked(
      MakeFrame(FrameType::WindowUpdate, kFlagSYN, st->id, cfg_.InitialStreamWindowSize - kInitialStreamWindow));
  if (rtt_ == Duration::zero()) SendPingLocked(lk, /*kick=*/false);
  // Waits for the SYN to be written, not for the peer's ACK, so data may be sent right away within
  // the initial window. The ping queued above goes out in the same write.
  VTRY(WriteAndWait(lk, seq));
  lk.unlock();
  return std::make_shared<Stream>(shared_from_this(), std::move(st));
}

// The backlog must not be empty. A stream reset while it waited is still handed over, without an
// ACK, and its handle reports the reset on first use.
std::shared_ptr<StreamState> SessionCore::TakeAcceptedLocked(Lock& lk, uint64_t& seq) {
  std::shared_ptr<StreamState> st = std::move(backlog_.front());
  backlog_.pop_front();
  seq = 0;
  if (st->removed) return st;  // reset meanwhile
  seq = EnqueueLocked(
      MakeFrame(FrameType::WindowUpdate, kFlagACK, st->id, cfg_.InitialStreamWindowSize - kInitialStreamWindow));
  if (rtt_ == Duration::zero()) SendPingLocked(lk, /*kick=*/false);
  return st;
}

Result<std::shared_ptr<Stream>> SessionCore::AcceptStream() {
  Lock lk(mu_);
  while (backlog_.empty() && !shutdown_) accept_cv_.wait(lk);
  if (shutdown_) return ErrLocked();
  uint64_t seq = 0;
  std::shared_ptr<StreamState> st = TakeAcceptedLocked(lk, seq);
  if (seq != 0) VTRY(WriteAndWait(lk, seq));
  lk.unlock();
  return std::make_shared<Stream>(shared_from_this(), std::move(st));
}

void SessionCore::ServeAccepterLocked(Lock& lk) {
  bool queued = false;
  while (!backlog_.empty() && !shutdown_) {
    // An accepter is claimed before a stream is taken, so a stream stays in the backlog when
    // nobody can receive it.
    auto a = accepters_.ClaimNext();
    if (!a) break;
    uint64_t seq = 0;
    a->Finish(TakeAcceptedLocked(lk, seq));
    queued = queued || seq != 0;
  }
  // The ACK goes out through the writer: nothing here may wait for it.
  if (queued) KickLocked(lk);
}

void SessionCore::AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                                    Session::AcceptStreamDone done) {
  auto a = vantle::util::Completion<std::shared_ptr<StreamState>>::New(
      target, [core = shared_from_this(), done = std::move(done)](Result<std::shared_ptr<StreamState>> r) {
        if (!r) {
          done(r.error());
        } else {
          done(std::make_shared<Stream>(core, std::move(*r)));
        }
      });
  // The context may be null here, unlike in OpenStream.
  if (ctx && ctx->Done()) {
    a->Complete(ctx->Err());
    return;
  }
  {
    Lock lk(mu_);
    if (shutdown_) {
      a->Complete(ErrLocked());
      return;
    }
    accepters_.Push(a);
    // Streams may already be waiting, and no further SYN need come to trigger the hand-over.
    ServeAccepterLocked(lk);
  }
  a->EndWith(ctx);
}

// ---- Stream operations ----

IOResult SessionCore::Read(StreamState& st, std::span<uint8_t> buf) {
  Lock lk(mu_);
  for (;;) {
    // The order of these tests is the contract: a reset or local close hides buffered data, while
    // a FIN, a shutdown or a passed deadline shows only after that data has been read.
    if (st.reset) return {0, st.reset_err};
    if (st.read_closed) return {0, ErrStreamClosed};
    if (st.buffered > 0) {
      if (buf.empty()) return {};
      std::size_t n = 0;
      while (n < buf.size() && !st.recv.empty()) {
        Chunk& c = st.recv.front();
        const std::size_t take = std::min(buf.size() - n, c.buf.Len() - c.off);
        std::memcpy(buf.data() + n, c.buf.Data() + c.off, take);
        n += take;
        c.off += take;
        if (c.off == c.buf.Len()) st.recv.pop_front();
      }
      st.buffered -= n;
      // Comes after the byte counts are settled, because it computes the credit from them and may
      // release mu_ to write the update.
      if (!shutdown_) Consumed(lk, st, true);
      return {n, {}};
    }
    if (st.fin_received) return {0, manet::ErrEOF};
    if (shutdown_) return {0, ErrLocked()};
    if (Passed(st.read_deadline)) return {0, manet::ErrIOTimeout};
    WaitUntil(st.read_cv, lk, st.read_deadline);
  }
}

IOResult SessionCore::Write(StreamState& st, std::span<const uint8_t> data) {
  Lock lk(mu_);
  std::size_t sent = 0;
  const std::size_t max_body = cfg_.MaxMessageSize - kHeaderSize;
  // The second condition lets an empty write pass the state checks once, so it reports a closed or
  // reset stream; otherwise it returns below without sending a frame.
  while (sent < data.size() || data.empty()) {
    if (st.reset) return {sent, st.reset_err};
    if (st.fin_sent) return {sent, ErrStreamClosed};
    if (shutdown_) return {sent, ErrLocked()};
    if (data.empty()) return {};
    if (Passed(st.write_deadline)) return {sent, manet::ErrIOTimeout};
    if (st.send_window == 0) {
      WaitUntil(st.write_cv, lk, st.write_deadline);
      continue;
    }
    // Cuts the data by what is left, the peer's window and the frame limit. With 100,000 bytes,
    // enough window and a body limit of 16,372, this makes six full frames and one of 1,768.
    const std::size_t n = std::min({data.size() - sent, std::size_t{st.send_window}, max_body});
    // Spent before WriteAndWait releases mu_, or two writers on the same stream could use the same
    // credit twice.
    st.send_window -= static_cast<uint32_t>(n);
    const uint64_t seq = EnqueueLocked(
        MakeFrame(FrameType::Data, 0, st.id, static_cast<uint32_t>(n), data.subspan(sent, n)), false, true);
    // On failure `sent` leaves out this frame, though part of it may have reached the connection.
    if (Status s = WriteAndWait(lk, seq); !s) return {sent, s.error()};
    sent += n;
  }
  return {sent, {}};
}

Status SessionCore::CloseWrite(StreamState& st) {
  Lock lk(mu_);
  if (shutdown_ || st.reset || st.fin_sent) return {};
  st.fin_sent = true;
  // Queued behind the data already sent and not waited for. It travels on a WindowUpdate of length
  // 0, which gives the peer no credit.
  EnqueueLocked(MakeFrame(FrameType::WindowUpdate, kFlagFIN, st.id, 0));
  MaybeRemove(st);
  KickLocked(lk);
  return {};
}

Status SessionCore::CloseRead(StreamState& st) {
  Lock lk(mu_);
  if (st.read_closed) return {};
  st.read_closed = true;
  st.recv.clear();
  st.buffered = 0;
  st.read_cv.notify_all();
  // The discarded bytes now count as consumed, so the peer may get its window back. No frame tells
  // it that reading has stopped; later data is dropped and credited in FlushStaged.
  if (!shutdown_ && !st.reset) Consumed(lk, st, false);
  return {};
}

Status SessionCore::Reset(StreamState& st, uint32_t code) {
  Lock lk(mu_);
  if (shutdown_ || st.reset || st.removed) return {};
  // RST on a WindowUpdate: its Length carries the code.
  EnqueueLocked(MakeFrame(FrameType::WindowUpdate, kFlagRST, st.id, code));
  // The RST frame is queued first, then the local side is torn down at once without waiting for
  // the write. Code 0 gives the plain reset sentinel rather than a StreamError.
  ApplyRST(lk, st, code != 0 ? vantle::util::MakeError<StreamError>(code, false) : ErrStreamReset);
  KickLocked(lk);
  return {};
}

Status SessionCore::SetDeadlines(StreamState& st, bool read, bool write, MonoTime t) {
  std::lock_guard g(mu_);
  if (read) {
    st.read_deadline = t;
    // Wakes blocked calls so that they wait on the new deadline; one already in the past makes
    // them time out at once.
    st.read_cv.notify_all();
  }
  if (write) {
    st.write_deadline = t;
    st.write_cv.notify_all();
  }
  return {};
}

}  // namespace detail

// ---- Handles ----

Stream::Stream(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<detail::StreamState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

Stream::~Stream() {
  // A handle dropped with a half still open resets the stream, so it does not stay in the table
  // with nobody left to finish it.
  if (!core_->FullyClosed(*st_)) (void)core_->Reset(*st_, 0);
}

// Needs no lock, as the id is set before the handle exists and does not change after that.
uint32_t Stream::StreamID() const { return st_->id; }
IOResult Stream::Read(std::span<uint8_t> buf) { return core_->Read(*st_, buf); }
IOResult Stream::Write(std::span<const uint8_t> data) { return core_->Write(*st_, data); }
// Data already queued still goes out ahead of the FIN, but unread input is thrown away.
Status Stream::Close() {
  VTRY(core_->CloseWrite(*st_));
  return core_->CloseRead(*st_);
}
Status Stream::CloseWrite() { return core_->CloseWrite(*st_); }
Status Stream::CloseRead() { return core_->CloseRead(*st_); }
Status Stream::Reset(uint32_t code) { return core_->Reset(*st_, code); }
Status Stream::SetDeadline(MonoTime t) { return core_->SetDeadlines(*st_, true, true, t); }
Status Stream::SetReadDeadline(MonoTime t) { return core_->SetDeadlines(*st_, true, false, t); }
Status Stream::SetWriteDeadline(MonoTime t) { return core_->SetDeadlines(*st_, false, true, t); }
uint32_t Stream::ReceiveWindowSize() const { return core_->ReceiveWindowSize(*st_); }
uint32_t Stream::SendWindow() const { return core_->SendWindow(*st_); }

Session::Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

Session::~Session() { core_->Stop(); }

Result<std::unique_ptr<Session>> Session::New(std::shared_ptr<manet::NetConn> conn, bool is_client,
                                              Config config, MemoryManagerFactory memory) {
  // Checked before the memory manager is created, so a bad configuration leaves nothing to
  // release.
  VTRY(VerifyConfig(config));
  std::shared_ptr<MemoryManager> mm;
  if (memory) {
    VTRY_ASSIGN(mm, memory());
  }
  auto core = std::make_shared<detail::SessionCore>(std::move(conn), is_client, config, std::move(mm));
  // Built before Start so that a failed start is cleaned up by the handle's destructor, which
  // stops the core.
  std::unique_ptr<Session> s(new Session(core));
  if (Status st = core->Start(); !st) return st.error();  // ~Session closes
  return s;
}

namespace detail {

Result<std::unique_ptr<Session>> NewUnreadSession(std::shared_ptr<manet::NetConn> conn, bool is_client,
                                                  Config config) {
  VTRY(VerifyConfig(config));
  auto core = std::make_shared<SessionCore>(std::move(conn), is_client, config, nullptr);
  std::unique_ptr<Session> s(new Session(core));
  // With no reader of its own, the session ends at once on a failed write instead of waiting to
  // drain the connection.
  VTRY(core->Start(/*read=*/false));
  return s;
}

std::size_t FeedForFuzzing(Session& s, std::span<const uint8_t> bytes, std::size_t piece) {
  // A piece size of 0 would yield empty reads, which Pump takes for the end of the session, so it
  // is raised to 1.
  return s.core_->Feed(bytes, std::max<std::size_t>(piece, 1));
}

}  // namespace detail

Result<std::shared_ptr<Stream>> Session::OpenStream(const vantle::util::ContextPtr& ctx) {
  return core_->OpenStream(ctx);
}
Result<std::shared_ptr<Stream>> Session::AcceptStream() { return core_->AcceptStream(); }
void Session::AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                                AcceptStreamDone done) {
  core_->AcceptStreamAsync(ctx, target, std::move(done));
}
Status Session::Close() {
  // Closes the connection without a GoAway, dropping frames that are still queued.
  core_->Shutdown(ErrSessionShutdown, false, 0);
  return {};
}
Status Session::CloseWithError(uint32_t code) {
  if (code == kGoAwayNormal) return Close();
  // Returns before the GoAway is written; the writer sends it and then closes the connection. If
  // the session has already ended, its first error stays.
  core_->Shutdown(vantle::util::MakeError<GoAwayError>(code, false), true, code);
  return {};
}
bool Session::IsClosed() const { return core_->IsClosed(); }
Error Session::Err() const { return core_->Err(); }
std::size_t Session::NumStreams() const { return core_->NumStreams(); }
Duration Session::RTT() const { return core_->RTT(); }

}  // namespace p2p::yamux
