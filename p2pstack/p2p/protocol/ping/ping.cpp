#include "p2pstack/p2p/protocol/ping/ping.h"

#include <algorithm>
#include <array>
#include <random>

#include "util/executor.h"
#include "util/log_sink.h"
#include "util/random.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/msgio/msgio.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::ping {

namespace util = vantle::util;

const util::Error& ErrIncorrectEcho = util::Error::Sentinel("ping packet was incorrect");

namespace {

constexpr uint8_t kPriorityAlways = 255;
// The asker holds its payload and the echo while one exchange runs.
constexpr int64_t kAskerReservation = 2 * PingSize;

const util::Logger& log() {
  static const util::Logger l("ping");
  return l;
}

util::TimerService& timersOf(const Options& o) { return o.timers ? *o.timers : util::DefaultTimerService(); }
util::BlockingPool& poolOf(const Options& o) { return o.pool ? *o.pool : util::DefaultBlockingPool(); }

std::shared_ptr<ResultChan> pingError(util::Error err) {
  auto ch = std::make_shared<ResultChan>(1);
  (void)ch->TrySend(Result{util::Duration::zero(), std::move(err)});
  ch->Close();
  return ch;
}

// One exchange on an open stream: the time from writing the payload to reading its echo.
util::Result<util::Duration> pingOnce(network::Stream& s, std::mt19937_64& rng) {
  auto scope = s.Scope();
  if (auto st = scope->ReserveMemory(kAskerReservation, kPriorityAlways); !st.ok()) {
    log().Debugf("error reserving memory for ping stream: {}", st.error().Message());
    (void)s.Reset();
    return st.error();
  }
  struct Release {
    network::StreamScope& sc;
    ~Release() { sc.ReleaseMemory(kAskerReservation); }
  } release{*scope};

  std::array<uint8_t, PingSize> payload;
  for (size_t i = 0; i < PingSize; i += 8) {
    const uint64_t v = rng();
    std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, payload.begin() + i);
  }
  const auto before = std::chrono::steady_clock::now();
  if (auto w = s.Write(payload); w.Err) return w.Err;
  std::array<uint8_t, PingSize> echo;
  if (auto st = msgio::ReadFull(s, echo); !st.ok()) return st.error();
  if (echo != payload) return ErrIncorrectEcho;
  return std::chrono::duration_cast<util::Duration>(std::chrono::steady_clock::now() - before);
}

// An answer read on readiness. Jobs of queue_ only, but for the delayed echo's
// write; the stream's registration holds the answer while the asker is silent, and
// closing the stream at the end releases it.
class pingAnswer final : public std::enable_shared_from_this<pingAnswer> {
 public:
  pingAnswer(std::shared_ptr<network::Stream> s, const Options& o)
      : stream_(std::move(s)), opts_(o), peer_(stream_->Conn()->RemotePeer().String()) {}

  void start() {
    queue_ = util::SerialQueue::Create(util::DefaultExecutor(), "ping answer");
    std::weak_ptr<pingAnswer> weak = weak_from_this();
    idle_ = util::Timer(timersOf(opts_), queue_, [weak] {
      if (auto a = weak.lock()) a->end({}, true);
    });
    cap_ = util::Timer(timersOf(opts_), queue_, [weak] {
      if (auto a = weak.lock()) a->end(manet::ErrIOTimeout, false);
    });
    cap_.ResetAfter(opts_.streamLimit);
    idle_.ResetAfter(opts_.idleTimeout);
    queue_->Post([self = shared_from_this()] { self->onReadable(); });
  }

 private:
  void onReadable() {
    if (done_ || writing_) return;
    for (;;) {
      auto r = stream_->TryRead(std::span<uint8_t>(buf_).subspan(have_));
      have_ += r.N;
      if (have_ == PingSize) {
        have_ = 0;
        if (!echo()) return;
      }
      // An end after a partial payload ends the answer without an echo.
      if (r.Err) return end(r.Err, false);
      if (r.N == 0) return arm();
    }
  }

  // True when the echo went out at once; otherwise reading waits for its write.
  bool echo() {
    auto w = stream_->TryWrite(buf_);
    if (w.Err) {
      end(w.Err, false);
      return false;
    }
    if (w.N == PingSize) {
      idle_.ResetAfter(opts_.idleTimeout);
      return true;
    }
    writing_ = true;
    std::array<uint8_t, PingSize> rest{};
    const size_t n = PingSize - w.N;
    std::copy_n(buf_.begin() + w.N, n, rest.begin());
    auto job = [self = shared_from_this(), rest, n] {
      auto r = self->stream_->Write(std::span<const uint8_t>(rest.data(), n));
      self->queue_->Post([self, err = r.Err] { self->written(err); });
    };
    auto st = opts_.shares ? opts_.shares->Submit(peer_, std::move(job)) : poolOf(opts_).Submit(std::move(job));
    if (!st.ok()) {
      end(st.error(), false);
      (void)stream_->Reset();
    }
    return false;
  }

  void written(const util::Error& err) {
    writing_ = false;
    if (done_) return;
    if (err) return end(err, false);
    idle_.ResetAfter(opts_.idleTimeout);
    onReadable();
  }

  void arm() {
    stream_->NotifyReadable(*queue_, [self = shared_from_this()] { self->onReadable(); });
  }

  void end(const util::Error& err, bool idle) {
    if (done_) return;
    done_ = true;
    idle_.Stop();
    cap_.Stop();
    if (idle) {
      log().Debugf("ping timeout");
    } else {
      log().Debugf("{}", err.Message());
    }
    (void)stream_->Close();
    stream_->Scope()->ReleaseMemory(PingSize);
  }

  const std::shared_ptr<network::Stream> stream_;
  const Options opts_;
  const std::string peer_;
  std::shared_ptr<util::SerialQueue> queue_;
  util::Timer idle_;
  util::Timer cap_;
  std::array<uint8_t, PingSize> buf_{};
  size_t have_ = 0;
  bool writing_ = false;
  bool done_ = false;
};

// An asking loop on a stream that reads on readiness: one exchange at a time on a
// serial queue, the echo read as it arrives, so a silent peer holds no thread. A
// payload the stream does not take at once is written by a pool job (in the peer's
// share when set), and a result the caller is not yet waiting for is handed over by a
// pool job that waits for the caller (or the end of its context); neither waits on
// the peer. The context's end resets the stream, which wakes a pending read.
class pingAsker final : public std::enable_shared_from_this<pingAsker> {
 public:
  pingAsker(std::shared_ptr<network::Stream> s, std::shared_ptr<ResultChan> out,
            std::shared_ptr<peerstore::Peerstore> ps, peer::ID p, util::ContextPtr ctx, util::CancelFunc cancel,
            uint64_t seed, const Options& o)
      : stream_(std::move(s)),
        out_(std::move(out)),
        ps_(std::move(ps)),
        peer_(std::move(p)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        rng_(seed),
        opts_(o) {}

  void start() {
    queue_ = util::SerialQueue::Create(util::DefaultExecutor(), "ping asker");
    queue_->Post([self = shared_from_this()] { self->exchange(); });
  }

 private:
  // Jobs of queue_ only.
  void exchange() {
    if (ctx_->Done()) return finish();
    auto scope = stream_->Scope();
    if (auto st = scope->ReserveMemory(kAskerReservation, kPriorityAlways); !st.ok()) {
      log().Debugf("error reserving memory for ping stream: {}", st.error().Message());
      (void)stream_->Reset();
      return deliver(st.error());
    }
    reserved_ = true;
    for (size_t i = 0; i < PingSize; i += 8) {
      const uint64_t v = rng_();
      std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, payload_.begin() + i);
    }
    have_ = 0;
    before_ = std::chrono::steady_clock::now();
    auto w = stream_->TryWrite(payload_);
    if (w.Err) return deliver(w.Err);
    if (w.N == PingSize) return onReadable();
    const size_t n = PingSize - w.N;
    std::array<uint8_t, PingSize> rest{};
    std::copy_n(payload_.begin() + w.N, n, rest.begin());
    auto job = [self = shared_from_this(), rest, n] {
      auto r = self->stream_->Write(std::span<const uint8_t>(rest.data(), n));
      self->queue_->Post([self, err = r.Err] {
        if (err) return self->deliver(err);
        self->onReadable();
      });
    };
    const std::string key = peer_.String();
    auto st = opts_.shares ? opts_.shares->Submit(key, std::move(job)) : poolOf(opts_).Submit(std::move(job));
    if (!st.ok()) deliver(st.error());
  }

  void onReadable() {
    if (ctx_->Done()) return finish();
    auto r = stream_->TryRead(std::span<uint8_t>(echo_).subspan(have_));
    have_ += r.N;
    if (have_ == PingSize) {
      if (echo_ != payload_) return deliver(ErrIncorrectEcho);
      return deliver(std::chrono::duration_cast<util::Duration>(std::chrono::steady_clock::now() - before_));
    }
    if (r.Err) return deliver(have_ > 0 && util::Is(r.Err, manet::ErrEOF) ? util::Error(msgio::ErrUnexpectedEOF) : r.Err);
    if (r.N > 0) return onReadable();
    stream_->NotifyReadable(*queue_, [self = shared_from_this()] { self->onReadable(); });
  }

  void deliver(util::Result<util::Duration> rtt) {
    release();
    if (ctx_->Done()) return finish();
    Result r;
    if (rtt) {
      ps_->RecordLatency(peer_, *rtt);
      r.RTT = *rtt;
    } else {
      r.Error = rtt.error();
    }
    // The next exchange is a job of its own: a stream that fails at once must not
    // recurse.
    if (out_->TrySend(r)) return next();
    auto job = [self = shared_from_this(), r] {
      const bool taken = self->out_->Send(r, self->ctx_).ok();
      self->queue_->Post([self, taken] { taken ? self->exchange() : self->finish(); });
    };
    if (!poolOf(opts_).Submit(std::move(job)).ok()) finish();
  }

  void next() {
    queue_->Post([self = shared_from_this()] { self->exchange(); });
  }

  void release() {
    if (!reserved_) return;
    reserved_ = false;
    stream_->Scope()->ReleaseMemory(kAskerReservation);
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    release();
    cancel_();
    out_->Close();
  }

  const std::shared_ptr<network::Stream> stream_;
  const std::shared_ptr<ResultChan> out_;
  const std::shared_ptr<peerstore::Peerstore> ps_;
  const peer::ID peer_;
  const util::ContextPtr ctx_;
  const util::CancelFunc cancel_;
  std::mt19937_64 rng_;
  const Options opts_;
  std::shared_ptr<util::SerialQueue> queue_;
  std::array<uint8_t, PingSize> payload_{};
  std::array<uint8_t, PingSize> echo_{};
  size_t have_ = 0;
  util::MonoTime before_{};
  bool reserved_ = false;
  bool finished_ = false;
};

}  // namespace

PingService::PingService(host::Host& h, Options opts) : Host(h), opts_(std::move(opts)) {
  Host.SetStreamHandler(std::string(ID), [this](std::shared_ptr<network::Stream> s) { PingHandler(std::move(s)); });
}

std::shared_ptr<ResultChan> PingService::Ping(const util::ContextPtr& ctx, const peer::ID& p) {
  return ping::Ping(ctx, Host, p, opts_);
}

void PingService::PingHandler(std::shared_ptr<network::Stream> s) {
  auto scope = s->Scope();
  if (auto st = scope->SetService(std::string(ServiceName)); !st.ok()) {
    log().Debugf("error attaching stream to ping service: {}", st.error().Message());
    (void)s->Reset();
    return;
  }
  if (auto st = scope->ReserveMemory(PingSize, kPriorityAlways); !st.ok()) {
    log().Debugf("error reserving memory for ping stream: {}", st.error().Message());
    (void)s->Reset();
    return;
  }
  // Also bounds an echo written by a pool job.
  (void)s->SetDeadline(std::chrono::steady_clock::now() + opts_.streamLimit);
  if (s->ReadsOnReadiness()) {
    std::make_shared<pingAnswer>(std::move(s), opts_)->start();
    return;
  }

  // The idle timer ends a blocked read by moving the stream's deadline to now; the
  // loop then fails and the stream is closed below. The callback only touches the
  // stream it holds, so it may still run while this function returns.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  util::Timer idle(timersOf(opts_), [s, timedOut] {
    timedOut->store(true);
    (void)s->SetDeadline(std::chrono::steady_clock::now());
  });
  idle.ResetAfter(opts_.idleTimeout);

  std::array<uint8_t, PingSize> buf;
  util::Error err;
  for (;;) {
    if (auto st = msgio::ReadFull(*s, buf); !st.ok()) {
      err = st.error();
      break;
    }
    if (auto w = s->Write(buf); w.Err) {
      err = w.Err;
      break;
    }
    idle.ResetAfter(opts_.idleTimeout);
  }
  idle.Stop();
  if (timedOut->load()) {
    log().Debugf("ping timeout");
  } else {
    log().Debugf("{}", err.Message());
  }
  (void)s->Close();
  scope->ReleaseMemory(PingSize);
}

std::shared_ptr<ResultChan> Ping(const util::ContextPtr& ctx, host::Host& h, const peer::ID& p, const Options& opts) {
  const std::string protos[] = {std::string(ID)};
  auto opened = h.NewStream(network::WithAllowLimitedConn(ctx, "ping"), p, protos);
  if (!opened) return pingError(opened.error());
  auto s = *opened;
  if (auto st = s->Scope()->SetService(std::string(ServiceName)); !st.ok()) {
    log().Debugf("error attaching stream to ping service: {}", st.error().Message());
    (void)s->Reset();
    return pingError(st.error());
  }
  std::array<uint8_t, 8> seed;
  if (auto st = util::RandomBytes(seed); !st.ok()) {
    log().Errorf("failed to get cryptographic random: {}", st.error().Message());
    (void)s->Reset();
    return pingError(st.error());
  }
  int64_t seedValue = 0;
  for (uint8_t b : seed) seedValue = static_cast<int64_t>((static_cast<uint64_t>(seedValue) << 8) | b);

  auto [loopCtx, cancel] = util::WithCancel(ctx);
  auto out = std::make_shared<ResultChan>();
  // Ending the call, however it ends, resets the stream; the queue closes after that.
  loopCtx->AfterDone([s] { (void)s->Reset(); }).Release();

  auto ps = h.Peerstore();
  if (s->ReadsOnReadiness()) {
    std::make_shared<pingAsker>(s, out, ps, p, loopCtx, cancel, static_cast<uint64_t>(seedValue), opts)->start();
    return out;
  }
  auto loop = [s, out, ps, p, loopCtx = loopCtx, cancel = cancel, seedValue]() mutable {
    std::mt19937_64 rng(static_cast<uint64_t>(seedValue));
    while (!loopCtx->Done()) {
      auto rtt = pingOnce(*s, rng);
      if (loopCtx->Done()) break;
      Result r;
      if (rtt) {
        ps->RecordLatency(p, *rtt);
        r.RTT = *rtt;
      } else {
        r.Error = rtt.error();
      }
      if (!out->Send(std::move(r), loopCtx).ok()) break;
    }
    cancel();
    out->Close();
  };
  if (auto st = poolOf(opts).Submit(std::move(loop)); !st.ok()) {
    cancel();
    return pingError(st.error());
  }
  return out;
}

}  // namespace p2p::ping
