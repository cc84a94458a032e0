/*
 * Wraps a yamux session and its streams in the stack's multiplexer interfaces. NewConn copies the
 * shared configuration, chooses how receive windows are paid for from the scope it gets, starts
 * the session and hands it to a conn, which wraps each accepted or opened stream in a stream
 * object. Errors from accepting, opening, reading and writing pass through ParseError on the way
 * out; results of closing, resetting and setting deadlines are returned as the session or stream
 * gives them.
 */
#include "p2pstack/p2p/muxer/yamux/yamux.h"

#include <atomic>
#include <mutex>

#include "p2pstack/core/network/errors.h"
#include "p2pstack/core/network/rcmgr.h"

namespace p2p::muxer::yamux {

namespace ymx = p2p::yamux;
using manet::IOResult;
using vantle::util::Error;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// Window memory of a session whose peer has no counting scope.
class CappedMemory final : public ymx::MemoryManager {
 public:
  // The check and the addition share one lock, so two concurrent reservations cannot both take the
  // last free bytes. A refused request leaves used_ unchanged.
  Status ReserveMemory(int64_t size, uint8_t priority) override {
    std::lock_guard g(mu_);
    if (!network::MemoryReservationAllowed(kUnscopedWindowMemory, used_, size, priority)) {
      return network::ErrLimitExceeded;
    }
    used_ += size;
    return {};
  }
  // There is no floor at zero, so a release has to match an earlier successful reservation.
  void ReleaseMemory(int64_t size) override {
    std::lock_guard g(mu_);
    used_ -= size;
  }
  void Done() override {
    std::lock_guard g(mu_);
    used_ = 0;
  }

 private:
  std::mutex mu_;
  int64_t used_ = 0;
};

// Window memory reserved in a span of the peer's scope.
class SpanMemory final : public ymx::MemoryManager {
 public:
  explicit SpanMemory(std::shared_ptr<network::ResourceScopeSpan> span) : span_(std::move(span)) {}
  Status ReserveMemory(int64_t size, uint8_t priority) override { return span_->ReserveMemory(size, priority); }
  void ReleaseMemory(int64_t size) override { span_->ReleaseMemory(size); }
  void Done() override { span_->Done(); }

 private:
  std::shared_ptr<network::ResourceScopeSpan> span_;
};

class stream final : public network::MuxedStream {
 public:
  explicit stream(std::shared_ptr<ymx::Stream> s) : s_(std::move(s)) {}
  // Only the error is replaced; the byte count stays, so a partial read that ends in an error
  // still reports its bytes.
  IOResult Read(std::span<uint8_t> buf) override {
    IOResult r = s_->Read(buf);
    r.Err = ParseError(std::move(r.Err));
    return r;
  }
  IOResult Write(std::span<const uint8_t> data) override {
    IOResult r = s_->Write(data);
    r.Err = ParseError(std::move(r.Err));
    return r;
  }
  Status Close() override { return s_->Close(); }
  Status CloseRead() override { return s_->CloseRead(); }
  Status CloseWrite() override { return s_->CloseWrite(); }
  Status Reset() override { return ResetWithError(0); }
  Status ResetWithError(network::StreamErrorCode code) override { return s_->Reset(code); }
  Status SetDeadline(MonoTime t) override { return s_->SetDeadline(t); }
  Status SetReadDeadline(MonoTime t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(MonoTime t) override { return s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<ymx::Stream> s_;
};

class conn final : public network::MuxedConn {
 public:
  explicit conn(std::unique_ptr<ymx::Session> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    auto r = s_->AcceptStream();
    if (!r) return ParseError(r.error());
    return std::shared_ptr<network::MuxedStream>(std::make_shared<stream>(std::move(*r)));
  }
  void AcceptStreamAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                         AcceptStreamDone done) override {
    // The callback moves into the lambda and gets either the translated error or the wrapped
    // stream, as in AcceptStream.
    s_->AcceptStreamAsync(ctx, target, [done = std::move(done)](Result<std::shared_ptr<ymx::Stream>> r) {
      if (!r) {
        done(ParseError(r.error()));
      } else {
        done(std::shared_ptr<network::MuxedStream>(std::make_shared<stream>(std::move(*r))));
      }
    });
  }
  Status Close() override { return s_->Close(); }
  Status CloseWithError(network::ConnErrorCode code) override { return s_->CloseWithError(code); }
  bool IsClosed() const override { return s_->IsClosed(); }
  Result<std::shared_ptr<network::MuxedStream>> OpenStream(const vantle::util::ContextPtr& ctx) override {
    auto r = s_->OpenStream(ctx);
    if (!r) return ParseError(r.error());
    return std::shared_ptr<network::MuxedStream>(std::make_shared<stream>(std::move(*r)));
  }

 private:
  std::unique_ptr<ymx::Session> s_;
};

}  // namespace

// The order matters: a StreamError also matches ErrStreamReset, so testing for the bare reset
// first would lose its code and its remote flag. The pointers se and ge refer into err, which is
// therefore passed on without a move.
Error ParseError(Error err) {
  if (!err) return err;
  if (const auto* se = err.As<ymx::StreamError>()) return network::NewStreamError(se->ErrorCode, se->Remote, err);
  if (const auto* ge = err.As<ymx::GoAwayError>()) return network::NewConnError(ge->Remote, ge->ErrorCode, err);
  if (vantle::util::Is(err, ymx::ErrStreamReset)) {
    return vantle::util::Errorf("{}: {}", network::ErrStreamReset, err);
  }
  return err;
}

Result<std::shared_ptr<network::MuxedConn>> Transport::NewConn(std::shared_ptr<manet::NetConn> c,
                                                               bool isServer,
                                                               std::shared_ptr<network::PeerScope> scope) {
  // A copy, because config_ is shared by all sessions of this transport and the limit below
  // applies to this one alone.
  ymx::Config cfg = config_;
  ymx::MemoryManagerFactory memory;
  if (!scope || dynamic_cast<network::NullScope*>(scope.get()) != nullptr) {
    // The minimum only ever lowers the limit: the default 4294967295 becomes 1000, while a
    // configured 500 would stay 500.
    cfg.MaxIncomingStreams = std::min(cfg.MaxIncomingStreams, kUnscopedMaxIncomingStreams);
    memory = []() -> Result<std::shared_ptr<ymx::MemoryManager>> { return std::make_shared<CappedMemory>(); };
  } else {
    // The captured scope stays alive as long as the factory does. Each call begins a span of its
    // own, and a scope that refuses the span makes the factory return that error.
    memory = [scope]() -> Result<std::shared_ptr<ymx::MemoryManager>> {
      VTRY_ASSIGN(auto span, scope->BeginSpan());
      return std::shared_ptr<ymx::MemoryManager>(std::make_shared<SpanMemory>(std::move(span)));
    };
  }
  VTRY_ASSIGN(auto session, ymx::Session::New(std::move(c), /*is_client=*/!isServer, cfg, std::move(memory)));
  return std::shared_ptr<network::MuxedConn>(std::make_shared<conn>(std::move(session)));
}

ymx::Config DefaultConfig() {
  ymx::Config c;
  c.AcceptBacklog = 256;
  c.PingBacklog = 32;
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = std::chrono::seconds(30);
  c.MeasureRTTInterval = std::chrono::seconds(30);
  c.ConnectionWriteTimeout = std::chrono::seconds(10);
  c.MaxIncomingStreams = UINT32_MAX;  // the resource manager limits streams instead
  c.InitialStreamWindowSize = 256 * 1024;
  // Four windows of this size add up to the 64 MiB that a session without a counting scope may
  // reserve.
  c.MaxStreamWindowSize = 16 * 1024 * 1024;
  c.WriteCoalesceDelay = std::chrono::microseconds(100);
  c.MaxMessageSize = 64 * 1024;
  return c;
}

const std::shared_ptr<Transport>& DefaultTransport() {
  // The pointer is never deleted, so the transport stays usable while other static objects are
  // destroyed at exit. Initialization of the local static is thread-safe.
  static const auto* t = new std::shared_ptr<Transport>(std::make_shared<Transport>(DefaultConfig()));
  return *t;
}

}  // namespace p2p::muxer::yamux
