// The inbound negotiation driven by readiness: multistream-select of a new inbound
// stream runs on a serial queue as the peer's bytes arrive, bounded by a timer, so a
// silent peer holds no thread. The header and the answers are written without
// waiting where the stream takes them at once; what it does not take goes to the pool
// in the peer's share, and reading waits while that write is in flight. The chosen
// handler runs on the pool, in the peer's share, right after its protocol's echo.
#include "p2pstack/p2p/host/basic/inbound_negotiation.h"

#include "util/executor.h"
#include "util/fair_share.h"
#include "util/timer_service.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/host/basic/basic_host.h"

namespace p2p::basichost {

namespace util = vantle::util;

namespace {

const util::Error& ErrNegotiationTimeout() {
  static const util::Error& e =
      util::Error::Sentinel("protocol negotiation timed out", /*temporary=*/true, /*timeout=*/true);
  return e;
}

}  // namespace

class inboundNegotiation final : public std::enable_shared_from_this<inboundNegotiation> {
 public:
  inboundNegotiation(const std::shared_ptr<BasicHost>& host, std::shared_ptr<network::Stream> s,
                     std::shared_ptr<MultistreamSwitch> sw, util::MonoTime start)
      : host_(host),
        timers_(*host->timers_),
        timeout_(host->negtimeout_),
        shares_(host->shares_),
        stream_(std::move(s)),
        sw_(std::move(sw)),
        start_(start),
        peer_(stream_->Conn()->RemotePeer().String()),
        responder_([this](std::string_view n) { return lookup(n); }, [this] { return sw_->Protocols(); }) {}

  void start() {
    queue_ = util::SerialQueue::Create(util::DefaultExecutor(), "inbound negotiation");
    if (timeout_ > util::Duration::zero()) {
      std::weak_ptr<inboundNegotiation> weak = weak_from_this();
      timer_ = util::Timer(timers_, queue_, [weak] {
        if (auto n = weak.lock()) n->fail(ErrNegotiationTimeout());
      });
      timer_.ResetAfter(timeout_);
    }
    // Our header goes out at once: a proposer may wait for it before proposing.
    queue_->Post([self = shared_from_this()] {
      self->pending_ = multistream::Responder::Greeting();
      self->flush();
    });
  }

 private:
  bool lookup(std::string_view name) {
    auto h = sw_->Match(name);
    if (!h) return false;
    handler_ = std::move(*h);
    return true;
  }

  // The jobs below run on queue_.
  void onReadable() {
    if (done_) return;
    auto tryRead = [this](std::span<uint8_t> b) { return stream_->TryRead(b); };
    for (;;) {
      auto msg = multistream::TryReadMessage(reader_, tryRead);
      if (!msg) return fail(msg.error());
      if (!*msg) break;
      auto step = responder_.OnMessage(**msg);
      if (!step) return fail(step.error());
      pending_ += step->reply;
      if (step->chosen) {
        chosen_ = std::move(*step->chosen);
        break;
      }
      // Answers wait for the write before more is read: a peer that asks without
      // reading cannot make them pile up.
      if (!pending_.empty()) break;
    }
    flush();
  }

  void flush() {
    if (done_) return;
    if (!pending_.empty()) {
      // Most answers fit the stream's buffer at once; only the rest needs a thread.
      auto r = stream_->TryWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pending_.data()),
                                                          pending_.size()));
      if (r.Err) return fail(r.Err);
      pending_.erase(0, r.N);
    }
    if (pending_.empty() && !chosen_) {
      armRead();
      return;
    }
    if (chosen_) {
      done_ = true;
      timer_.Stop();
    }
    writing_ = true;
    auto job = [self = shared_from_this(), bytes = std::move(pending_), chosen = chosen_]() {
      util::Error err;
      if (!bytes.empty()) {
        err = self->stream_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                            bytes.size()))
                  .Err;
      }
      if (chosen) {
        auto host = self->host_.lock();
        if (!host) {
          (void)self->stream_->Reset();
        } else if (err) {
          host->negotiationFailed(*self->stream_, err, self->start_);
        } else {
          host->negotiated(self->stream_, *chosen, self->handler_, self->start_);
        }
        return;
      }
      self->queue_->Post([self, err] { self->written(err); });
    };
    pending_.clear();
    if (auto st = shares_->Submit(peer_, std::move(job)); !st.ok()) {
      done_ = true;
      timer_.Stop();
      (void)stream_->ResetWithError(network::kStreamResourceLimitExceeded);
    }
  }

  void written(const util::Error& err) {
    writing_ = false;
    if (err) return fail(err);
    armRead();
  }

  void armRead() {
    if (done_ || writing_) return;
    // The registration holds us until the stream is readable; the timer's reset and
    // the connection's end make it so.
    stream_->NotifyReadable(*queue_, [self = shared_from_this()] { self->onReadable(); });
  }

  void fail(const util::Error& err) {
    if (done_) return;
    done_ = true;
    timer_.Stop();
    if (auto host = host_.lock()) {
      host->negotiationFailed(*stream_, err, start_);
    } else {
      (void)stream_->Reset();
    }
  }

  // Weak: a stream's negotiation must not keep the host from closing.
  const std::weak_ptr<BasicHost> host_;
  util::TimerService& timers_;
  const util::Duration timeout_;
  const std::shared_ptr<util::FairShare> shares_;
  const std::shared_ptr<network::Stream> stream_;
  const std::shared_ptr<MultistreamSwitch> sw_;
  const util::MonoTime start_;
  const std::string peer_;
  std::shared_ptr<util::SerialQueue> queue_;
  util::Timer timer_;
  multistream::Responder responder_;
  multistream::MessageReader reader_;
  std::string pending_;
  std::optional<std::string> chosen_;
  host::HandlerFunc handler_;
  bool writing_ = false;
  bool done_ = false;
};

void StartInboundNegotiation(const std::shared_ptr<BasicHost>& host, std::shared_ptr<network::Stream> s,
                             std::shared_ptr<MultistreamSwitch> sw, util::MonoTime start) {
  std::make_shared<inboundNegotiation>(host, std::move(s), std::move(sw), start)->start();
}

}  // namespace p2p::basichost
