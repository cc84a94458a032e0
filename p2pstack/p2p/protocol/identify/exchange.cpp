// The identify exchange of an outbound identification, driven by readiness: the
// request (the multistream header and protocol) is written by a pool job in the
// peer's share; the answer is read on a serial queue as it arrives, so a peer that
// never answers holds no thread, and the service's time-out is a timer that resets
// the stream. Streams that cannot be read on readiness are read by the pool job.
// A received push is read the same way, its protocol already negotiated. A push sent
// waits for the peer's answers to its negotiation the same way; the message is then
// written by a pool job in the peer's share.
#include <cstring>
#include <functional>
#include <mutex>

#include "util/executor.h"
#include "util/log_sink.h"
#include "util/timer_service.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/protocol/identify/id_service_impl.h"
#include "p2pstack/p2p/protocol/identify/pb/identify.pb.h"

namespace p2p::identify {

namespace util = vantle::util;

namespace {

constexpr uint8_t kExchangePriority = 255;
// Bytes the answer may take after the negotiation: every message it may send at its
// largest, with the length prefixes.
constexpr size_t kMaxAnswerSize = kMaxMessages * (kMaxMessageSize + 2);

const util::Error& ErrAnswerTooLarge = util::Error::Sentinel("identify answer too large");
const util::Error& ErrExchangeTimeout =
    util::Error::Sentinel("identify timed out", /*temporary=*/true, /*timeout=*/true);

// The answer, once all of it is in, read through the blocking reader.
class bytesReader final : public manet::ReadWriteCloser {
 public:
  explicit bytesReader(const std::string& b) : b_(b) {}
  util::Status Close() override { return {}; }
  manet::IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ == b_.size()) return {0, manet::ErrEOF};
    const size_t n = std::min(buf.size(), b_.size() - pos_);
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  manet::IOResult Write(std::span<const uint8_t>) override { return {0, manet::ErrNetClosing}; }

 private:
  const std::string& b_;
  size_t pos_ = 0;
};

}  // namespace

class identifyExchange final : public std::enable_shared_from_this<identifyExchange> {
 public:
  using Done = std::function<void(util::Status)>;
  enum class Kind {
    kIdentify,     // negotiates, then reads the answer
    kReceivePush,  // negotiated already: reads the push
    kSendPush,     // negotiates, then writes the node's push
  };
  identifyExchange(std::shared_ptr<idService> ids, std::shared_ptr<network::Stream> s, Kind kind, Done done)
      : ids_(std::move(ids)),
        stream_(std::move(s)),
        kind_(kind),
        isPush_(kind != Kind::kIdentify),
        proto_(kind == Kind::kIdentify ? ID : IDPush),
        done_(std::move(done)),
        answers_(kind == Kind::kReceivePush ? 2 : 0) {}

  void start(util::Duration timeout) {
    queue_ = util::SerialQueue::Create(ids_->executor_, "identify exchange");
    std::weak_ptr<identifyExchange> weak = weak_from_this();
    timer_ = util::Timer(ids_->timers_, queue_, [weak] {
      if (auto x = weak.lock()) x->finish(ErrExchangeTimeout);
    });
    timer_.ResetAfter(timeout);
    queue_->Post([self = shared_from_this()] { self->onReadable(); });
  }

 private:
  // Jobs of queue_.
  void onReadable() {
    if (over_) return;
    auto tryRead = [this](std::span<uint8_t> b) { return stream_->TryRead(b); };
    while (answers_ < 2) {
      auto msg = multistream::TryReadMessage(reader_, tryRead);
      if (!msg) return finish(negotiationError(msg.error()));
      if (!*msg) return arm();
      if (answers_++ == 0) {  // the header, then the echo of the protocol
        if (**msg != multistream::kProtocolID) return finish(negotiationError(multistream::ErrIncorrectVersion));
      } else if (**msg == multistream::kNotAvailable) {
        return finish(negotiationError(
            util::MakeError<multistream::NotSupportedError>(std::vector<std::string>{std::string(proto_)})));
      } else if (**msg != proto_) {
        return finish(negotiationError(util::Errorf("unexpected response: {}", **msg)));
      }
    }
    if (kind_ == Kind::kSendPush) return sendPush();
    uint8_t chunk[4096];
    for (;;) {
      auto r = stream_->TryRead(chunk);
      if (r.N > 0) {
        if (answer_.size() + r.N > kMaxAnswerSize) return finish(ErrAnswerTooLarge);
        answer_.append(reinterpret_cast<const char*>(chunk), r.N);
        continue;
      }
      if (!r.Err) return arm();
      if (!util::Is(r.Err, manet::ErrEOF)) return finish(r.Err);
      return consume();
    }
  }

  void arm() {
    stream_->NotifyReadable(*queue_, [self = shared_from_this()] { self->onReadable(); });
  }

  util::Error negotiationError(util::Error err) {
    ids_->logNegotiationFailure(stream_->Conn()->RemotePeer(), err);
    return err;
  }

  // The whole answer is in: parsed and consumed by a pool job of the peer's share,
  // since consuming emits events.
  void consume() {
    over_ = true;
    timer_.Stop();
    auto job = [self = shared_from_this()] {
      bytesReader in(self->answer_);
      msgio::DelimitedReader reader(in, kMaxMessageSize);
      ::identify::pb::Identify mes;
      if (auto st = readAllIDMessages(reader, mes); !st.ok()) {
        identifyLog().Warnf("error reading identify message: {}", st.error().Message());
        return self->finishNow(st.error());
      }
      self->ids_->consumeIdentifyResponse(*self->stream_, mes, self->isPush_);
      (void)self->stream_->Close();
      self->finishNow({});
    };
    const std::string peer = stream_->Conn()->RemotePeer().String();
    if (auto st = ids_->shares_->Submit(peer, std::move(job)); !st.ok()) finish(st.error());
  }

  // The peer took the push protocol: the message is written in the peer's share, and
  // the write holds the thread only while it writes (the stream's deadline bounds it).
  void sendPush() {
    over_ = true;
    timer_.Stop();
    auto job = [self = shared_from_this()] {
      auto st = self->ids_->sendIdentifyResp(*self->stream_, true);
      if (!st.ok()) {
        util::Log(util::LogLevel::Debug, identifyLog().subsystem(), "failed to send identify push",
                  std::vector<util::LogField>{{"peer", self->stream_->Conn()->RemotePeer().String()},
                                              {"error", st.error().Message()}});
      }
      self->finishNow(st);
    };
    const std::string peer = stream_->Conn()->RemotePeer().String();
    if (auto st = ids_->shares_->Submit(peer, std::move(job)); !st.ok()) finishNow(st.error());
  }

  void finish(util::Status st) {
    if (over_) return;
    over_ = true;
    timer_.Stop();
    finishNow(std::move(st));
  }

  // Runs once, from queue_ or the consuming job.
  void finishNow(util::Status st) {
    Done done;
    {
      std::lock_guard lk(mu_);
      done = std::move(done_);
      done_ = nullptr;
    }
    if (!done) return;
    if (kind_ != Kind::kSendPush) stream_->Scope()->ReleaseMemory(kMaxMessageSize);
    if (!st.ok()) (void)stream_->Reset();
    done(std::move(st));
  }

  const std::shared_ptr<idService> ids_;
  const std::shared_ptr<network::Stream> stream_;
  const Kind kind_;
  const bool isPush_;
  const std::string_view proto_;
  std::mutex mu_;  // done_ may be taken by the consuming job
  Done done_;
  std::shared_ptr<util::SerialQueue> queue_;
  util::Timer timer_;
  multistream::MessageReader reader_;
  bool over_ = false;  // queue_'s: the answer is complete or the exchange failed
  int answers_;  // of the negotiation, read so far
  std::string answer_;
};

std::optional<util::Status> idService::identifyOnReadiness(const std::shared_ptr<network::Conn>& c,
                                                           std::shared_ptr<Signal> done) {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), opts_.timeout, timers_);
  auto opened = c->NewStream(network::WithAllowLimitedConn(ctx, "identify"));
  cancel();
  if (!opened) {
    util::Log(util::LogLevel::Debug, identifyLog().subsystem(), "error opening identify stream",
              std::vector<util::LogField>{{"peer", c->RemotePeer().String()}, {"error", opened.error().Message()}});
    return opened.error();
  }
  auto s = *opened;
  (void)s->SetDeadline(std::chrono::steady_clock::now() + opts_.timeout);
  if (auto st = s->SetProtocol(std::string(ID)); !st.ok()) {
    identifyLog().Warnf("error setting identify protocol for stream: {}", st.error().Message());
    (void)s->Reset();
    return st.error();
  }
  if (!s->ReadsOnReadiness()) {
    if (auto st = multistream::SelectProtoOrFail(std::string(ID), *s); !st.ok()) {
      logNegotiationFailure(c->RemotePeer(), st.error());
      (void)s->Reset();
      return st.error();
    }
    return handleIdentifyResponse(*s, false);
  }
  if (auto st = prepareResponseStream(*s); !st.ok()) return st;
  // The answer's room stays reserved until the exchange ends.
  std::string request;
  multistream::AppendMessage(request, multistream::kProtocolID);
  multistream::AppendMessage(request, ID);
  auto w = s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (w.Err) {
    logNegotiationFailure(c->RemotePeer(), w.Err);
    s->Scope()->ReleaseMemory(kMaxMessageSize);
    (void)s->Reset();
    return w.Err;
  }
  auto x = std::make_shared<identifyExchange>(shared_from_this(), s, identifyExchange::Kind::kIdentify, [self = shared_from_this(), c, done](util::Status st) {
    self->identificationEnded(c, st);
    done->Close();
  });
  x->start(opts_.timeout);
  return std::nullopt;
}

void idService::readPushOnReadiness(std::shared_ptr<network::Stream> s) {
  if (!prepareResponseStream(*s).ok()) return;
  const std::string peer = s->Conn()->RemotePeer().String();
  auto x = std::make_shared<identifyExchange>(shared_from_this(), std::move(s), identifyExchange::Kind::kReceivePush, [peer](util::Status st) {
    if (!st.ok()) {
      util::Log(util::LogLevel::Debug, identifyLog().subsystem(), "failed to read identify push",
                std::vector<util::LogField>{{"peer", peer}, {"error", st.error().Message()}});
    }
  });
  x->start(opts_.timeout);
}

bool idService::pushOnReadiness(const std::shared_ptr<network::Stream>& s, std::function<void()> done) {
  if (!s->ReadsOnReadiness()) return false;
  const auto peer = s->Conn()->RemotePeer();
  std::string request;
  multistream::AppendMessage(request, multistream::kProtocolID);
  multistream::AppendMessage(request, IDPush);
  auto w = s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (w.Err) {
    logNegotiationFailure(peer, w.Err);
    (void)s->Reset();
    done();
    return true;
  }
  auto x = std::make_shared<identifyExchange>(shared_from_this(), s, identifyExchange::Kind::kSendPush,
                                              [done = std::move(done)](util::Status) { done(); });
  x->start(opts_.timeout);
  return true;
}

}  // namespace p2p::identify
