// Both packet directions between the stack and the controller.
//
// Outbound: one job reads the stack device. It keeps only packets for the controller's
// tunnel address and writes each as one frame on the current stream; a failed write is
// tried once more on a fresh stream. The packet task runs the job when woken; while it
// is idle, the thread whose stack call made a packet runs it, so a packet leaves
// without a wake-up of the task.
//
// Inbound: each stream the controller opens is read on readiness on its own serial
// queue (no thread waits on an idle stream), with one packet buffer and a parser that
// resumes across short reads. Streams of other peers and streams beyond
// kInboundStreams are reset unread.
#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/controlPlane/frames.h"
#include "internal/controller/controlPlane/controlPlane/link_status.h"
#include "internal/logger/logger.h"
#include "util/executor.h"
#include "util/token_bucket.h"

namespace vantle::controlplane {
namespace {

logger::Entry pathLog(std::string_view fn) {
  return logger::With({{"module", "controlplane"}, {"fn", std::string(fn)}});
}

// The controller's address as 4 bytes; none when it is not IPv4 (a mapped IPv6 form
// counts as IPv4), and then no packet matches.
std::optional<std::array<uint8_t, 4>> controllerV4(const std::string& ip) {
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, ip.c_str(), v4.data()) == 1) return v4;
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, ip.c_str(), v6.data()) != 1) return std::nullopt;
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped.begin(), kMapped.end(), v6.begin())) return std::nullopt;
  std::copy(v6.begin() + 12, v6.end(), v4.begin());
  return v4;
}

enum class WriteFail { None, Size, Packet };

// How a write failed that left `written` bytes of its frame on the stream.
WriteFail failOf(std::size_t written) { return written < kFrameHeader ? WriteFail::Size : WriteFail::Packet; }

// `frame` is the packet with kFrameHeader bytes of room in front: the length goes
// there and the frame leaves in one write (one stream frame on the wire, not two),
// without copying the packet.
void putLength(std::span<uint8_t> frame) {
  const auto len = EncodeFrameLength(frame.size() - kFrameHeader);
  std::copy(len.begin(), len.end(), frame.begin());
}

WriteFail writeFrom(p2p::network::Stream& s, std::span<const uint8_t> frame, std::size_t from) {
  (void)s.SetWriteDeadline(std::chrono::steady_clock::now() + kFrameWriteTimeout);
  auto r = s.Write(frame.subspan(from));
  if (r.Err || r.N != frame.size() - from) return failOf(from + r.N);
  return WriteFail::None;
}

// Packets the stack sends, a lender takes in one turn at most, and turns it takes
// after the first; the rest is the task's, so a producing thread is not held long by
// other threads' packets.
constexpr int kLendBudget = 32;
constexpr int kLendTurns = 4;

// Set while this thread lends: a stack call made meanwhile must not lend again.
thread_local bool lending = false;

// The outbound job: take the stack's packets in order and write each as one frame on
// the current stream. One holder at a time (token_): the packet task, which may wait
// (a blocking write, a new stream), or, while the task is idle, the thread that made
// the packet (lend), which never waits and leaves to the task any frame the stream
// does not take at once. A frame left so is written before any later packet.
class OutboundPath : public std::enable_shared_from_this<OutboundPath> {
 public:
  explicit OutboundPath(ControlPlanePtr cp)
      : cp_(std::move(cp)), clock_(&CurrentClock()), bucket_(bucketOf(*cp_, clock_->Now())),
        ctl_(controllerV4(cp_->ControllerIP)), cloud_(cp_->VersionType == "cloud") {}

  // The packet task.
  void Run(const util::ContextPtr& ctx) {
    auto& dev = *cp_->UserspaceTunDev;
    std::weak_ptr<OutboundPath> weak = weak_from_this();
    dev.SetLender([weak] {
      auto self = weak.lock();
      return self && self->lend();
    });
    while (!ctx->Done()) {
      if (auto st = dev.WaitReadable(ctx); !st) {
        pathLog("packet handler").WithError(st.error()).Debug("Failed to read packet from TUN interface");
        if (ctx->Done() || util::Is(st.error(), util::ErrClosed)) break;
        continue;
      }
      // A lender holding the job looks at the queue again before it lets go, and wakes
      // this task for what it leaves.
      if (!acquire()) continue;
      do {
        drain(false);
      } while (!release());
    }
    dev.SetLender(nullptr);
    stopped_ = true;
    // A lender that found the hook before it went finishes first; none starts after.
    while (!acquire()) std::this_thread::yield();
  }

 private:
  static util::TokenBucket bucketOf(ControlPlane& cp, util::MonoTime now) {
    std::lock_guard lk(cp.RelayMux);
    return util::TokenBucket(cp.RelayRateLimit, cp.RelayRateLimit, now);
  }

  // The job's token. A thread that finds it held marks it so (kAgain) instead of
  // waiting: the holder takes another turn before it lets go, so the packet that
  // thread queued is not left behind.
  enum : int { kFree, kHeld, kAgain };
  bool acquire() {
    int s = token_.load(std::memory_order_relaxed);
    for (;;) {
      if (s == kAgain) return false;
      if (token_.compare_exchange_weak(s, s == kFree ? kHeld : kAgain, std::memory_order_acq_rel)) return s == kFree;
    }
  }
  // False when the job was asked for meanwhile: it is still held, for another turn.
  bool release() {
    int s = kHeld;
    if (token_.compare_exchange_strong(s, kFree, std::memory_order_acq_rel)) return true;
    token_.store(kHeld, std::memory_order_relaxed);
    return false;
  }

  // On the thread that queued packets. False when the job is over: the task is woken
  // as without a lender.
  bool lend() {
    if (lending || stopped_ || cp_->Ctx->Done()) return false;
    if (!acquire()) return true;
    if (stopped_) {
      token_.store(kFree, std::memory_order_release);
      return false;
    }
    lending = true;
    bool left = false;
    for (int turn = 0;; ++turn) {
      left = drain(true);
      if (!left && release()) break;
      if (left || turn == kLendTurns) {
        left = true;
        token_.store(kFree, std::memory_order_release);
        break;
      }
    }
    lending = false;
    if (left) cp_->UserspaceTunDev->WakeReader();
    return true;
  }

  // Takes the queued packets: the task until none is left, a lender (`lent`) until it
  // would have to wait. True when a lender left work to the task.
  bool drain(bool lent) {
    if (pendingSize_ > 0) {
      if (lent) return true;
      finishPending();
    }
    const std::span<uint8_t> packetRoom = std::span<uint8_t>(buf_).subspan(kFrameHeader);
    for (int taken = 0;; ++taken) {
      if (lent && taken == kLendBudget) return true;
      auto n = cp_->UserspaceTunDev->TryRead(packetRoom);
      if (!n || *n == 0) return false;
      if (!admit(*n)) continue;
      const std::span<uint8_t> frame(buf_.data(), kFrameHeader + *n);
      putLength(frame);
      if (!lent) {
        send(frame, 0);
      } else if (!trySend(frame)) {
        return true;
      }
    }
  }

  // Only packets for the controller leave, within the bucket where it applies.
  bool admit(std::size_t size) {
    if (size < 20 || !ctl_ || !std::equal(ctl_->begin(), ctl_->end(), buf_.begin() + kFrameHeader + 16)) return false;
    bool limited = cloud_;
    if (!limited) {
      for (const auto& c : cp_->Host->ConnsToPeer(cp_->ControllerID)) {
        if (IsRelayConn(*c)) {
          limited = true;
          break;
        }
      }
    }
    if (limited && !bucket_.TryTake(static_cast<int64_t>(size), clock_->Now())) return false;
    safeSendLinkStatus(*cp_, static_cast<int64_t>(size), 0);
    return true;
  }

  // The lender's write: true when the stream took the whole frame; otherwise the frame
  // (and what of it the stream took) is left for the task.
  bool trySend(std::span<uint8_t> frame) {
    auto s = cp_->Stream.Get();
    if (s && s->ReadsOnReadiness()) {
      (void)s->SetWriteDeadline(std::chrono::steady_clock::now() + kFrameWriteTimeout);
      auto r = s->TryWrite(frame);
      if (!r.Err && r.N == frame.size()) {
        updateLinkStatusForTransportStream(*cp_, s);
        return true;
      }
      if (r.Err && !util::Is(r.Err, p2p::network::ErrNoReadiness)) {
        dropStream(s, failOf(r.N), false);
      } else if (r.N > 0) {
        pendingStream_ = s;
        pendingWritten_ = r.N;
      }
    }
    pendingSize_ = frame.size();
    return false;
  }

  void finishPending() {
    const std::span<uint8_t> frame(buf_.data(), pendingSize_);
    const std::size_t from = pendingWritten_;
    auto on = std::move(pendingStream_);
    pendingSize_ = pendingWritten_ = 0;
    pendingStream_.reset();
    if (from == 0) return send(frame, 0);
    // The rest of a frame begun on a stream goes on that stream; when the stream was
    // replaced meanwhile, the whole frame goes on the current one.
    if (on != cp_->Stream.Get()) return send(frame, 0);
    send(frame, from);
  }

  // The task's write: on the current stream (from byte `from` of the frame); when that
  // fails, the whole frame once more on a fresh stream.
  void send(std::span<uint8_t> frame, std::size_t from) {
    if (auto s = cp_->Stream.Get()) {
      const auto fail = writeFrom(*s, frame, from);
      if (fail == WriteFail::None) {
        updateLinkStatusForTransportStream(*cp_, s);
        return;
      }
      dropStream(s, fail, false);
    }
    auto fresh = cp_->Host->NewStream(cp_->Ctx, cp_->ControllerID, !cp_->DisableRelayTransport);
    if (!fresh) {
      pathLog("packet_handler").WithError(fresh.error()).Debug("Failed to create new stream");
      return;
    }
    auto s = *fresh;
    cp_->Stream.Set(s);
    const auto fail = writeFrom(*s, frame, 0);
    if (fail == WriteFail::None) {
      updateLinkStatusForTransportStream(*cp_, s);
      return;
    }
    // Kept as the current stream: the next packet's write fails on it and replaces it.
    dropStream(s, fail, true);
  }

  void dropStream(const std::shared_ptr<p2p::network::Stream>& s, WriteFail fail, bool fresh) {
    if (fresh) {
      pathLog("packet_handler")
          .Debug(fail == WriteFail::Size ? "Failed to write packet size to new stream"
                                         : "Failed to write packet to new stream");
    } else {
      pathLog("packet_handler")
          .Debug(fail == WriteFail::Size ? "Failed to write packet size to stream" : "Failed to write packet to stream");
      cp_->Stream.Set(nullptr);
    }
    (void)s->Close();
  }

  const ControlPlanePtr cp_;
  util::Clock* const clock_;

  std::atomic<int> token_{kFree};  // the job
  std::atomic<bool> stopped_{false};
  util::TokenBucket bucket_;
  std::array<uint8_t, kFrameHeader + kTunMTU> buf_{};
  const std::optional<std::array<uint8_t, 4>> ctl_;
  const bool cloud_;
  // A frame in buf_ a lender could not finish: its size, what of it went out and on
  // which stream.
  std::size_t pendingSize_ = 0;
  std::size_t pendingWritten_ = 0;
  std::shared_ptr<p2p::network::Stream> pendingStream_;
};

}  // namespace

void ControlPlane::PktHandler(const util::ContextPtr& ctx) { std::make_shared<OutboundPath>(shared_from_this())->Run(ctx); }

// One inbound stream of the controller.
class InboundReader : public std::enable_shared_from_this<InboundReader> {
 public:
  InboundReader(ControlPlanePtr cp, std::shared_ptr<p2p::network::Stream> s)
      : cp_(std::move(cp)), s_(std::move(s)), cloud_(cp_->VersionType == "cloud") {
    const auto env = CurrentEnvironment();
    clock_ = env.clock;
    if (cloud_) {
      std::lock_guard lk(cp_->RelayMux);
      bucket_.emplace(cp_->RelayRateLimit, cp_->RelayRateLimit, clock_->Now());
    }
  }

  // Readiness-driven: returns at once.
  void Start() {
    queue_ = util::SerialQueue::Create(util::DefaultExecutor(), "controlplane inbound");
    std::weak_ptr<InboundReader> weak = weak_from_this();
    std::weak_ptr<util::SerialQueue> wq = queue_;
    done_ = cp_->Ctx->AfterDone([weak, wq] {
      if (auto q = wq.lock()) q->Post([weak] {
          if (auto r = weak.lock()) r->end();
        });
    });
    queue_->Post([self = shared_from_this()] { self->onReadable(); });
  }

  // For a stream that cannot be read on readiness: reads on the calling pool thread.
  void RunBlocking() {
    auto s = s_;
    done_ = cp_->Ctx->AfterDone([s] {
      util::DefaultExecutor().Post([s] { (void)s->Reset(); });
    });
    for (;;) {
      auto r = s_->Read(parser_.Next());
      if (r.N > 0) {
        if (auto p = parser_.Advance(r.N)) deliver(*p);
      }
      if (r.Err || cp_->Ctx->Done()) break;
    }
    end();
  }

 private:
  void onReadable() {
    if (ended_) return;
    if (cp_->Ctx->Done()) return end();
    // A bounded run of reads, then a turn for the other jobs of the executor.
    for (int i = 0; i < 64; ++i) {
      auto r = s_->TryRead(parser_.Next());
      if (r.N > 0) {
        if (auto p = parser_.Advance(r.N)) deliver(*p);
      }
      if (r.Err) return end();
      if (r.N == 0) {
        // Readiness comes from the connection's pass, on a worker about to be free:
        // the read follows there instead of waking another worker.
        s_->NotifyReadable(queue_->Following(), [self = shared_from_this()] { self->onReadable(); });
        return;
      }
    }
    queue_->Post([self = shared_from_this()] { self->onReadable(); });
  }

  void deliver(std::span<const uint8_t> packet) {
    if (bucket_ && !bucket_->TryTake(static_cast<int64_t>(packet.size()), clock_->Now())) return;
    safeSendLinkStatus(*cp_, 0, static_cast<int64_t>(packet.size()));
    updateLinkStatusForTransportStream(*cp_, s_);
    if (!packet.empty()) (void)cp_->UserspaceTunDev->Write(packet);
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    (void)s_->Close();
    s_.reset();  // drops a pending readiness registration with the stream
    cp_->inbound_.fetch_sub(1);
    cp_->WG.Done();
  }

  const ControlPlanePtr cp_;
  std::shared_ptr<p2p::network::Stream> s_;
  const bool cloud_;
  util::Clock* clock_ = nullptr;
  std::optional<util::TokenBucket> bucket_;
  std::shared_ptr<util::SerialQueue> queue_;
  util::AfterDoneHandle done_;
  FrameParser parser_;
  bool ended_ = false;
};

void ControlPlane::streamHandler(std::shared_ptr<p2p::network::Stream> s) {
  const auto conn = s->Conn();
  if (!conn || conn->RemotePeer() != ControllerID) {
    (void)s->Reset();
    return;
  }
  if (inbound_.fetch_add(1) >= kInboundStreams) {
    inbound_.fetch_sub(1);
    (void)s->Reset();
    return;
  }
  WG.Add(1);
  auto reader = std::make_shared<InboundReader>(shared_from_this(), s);
  if (s->ReadsOnReadiness()) {
    reader->Start();
  } else {
    reader->RunBlocking();
  }
}

}  // namespace vantle::controlplane
