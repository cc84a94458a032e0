// Both packet directions between the stack and the controller.
//
// Outbound: the packet task is the stack device's one reader. It keeps only packets
// for the controller's tunnel address and writes each as one frame on the current
// stream; a failed write is tried once more on a fresh stream.
//
// Inbound: each stream the controller opens is read on readiness on its own serial
// queue (no thread waits on an idle stream), with one packet buffer and a parser that
// resumes across short reads. Streams of other peers and streams beyond
// kInboundStreams are reset unread.
#include <arpa/inet.h>

#include <array>
#include <optional>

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

// `frame` is the packet with kFrameHeader bytes of room in front: the length goes
// there and the frame leaves in one write (one stream frame on the wire, not two),
// without copying the packet.
WriteFail writeFrame(p2p::network::Stream& s, std::span<uint8_t> frame) {
  (void)s.SetWriteDeadline(std::chrono::steady_clock::now() + kFrameWriteTimeout);
  const auto len = EncodeFrameLength(frame.size() - kFrameHeader);
  std::copy(len.begin(), len.end(), frame.begin());
  auto r = s.Write(frame);
  if (r.N < kFrameHeader && (r.Err || r.N != frame.size())) return WriteFail::Size;
  if (r.Err || r.N != frame.size()) return WriteFail::Packet;
  return WriteFail::None;
}

}  // namespace

void ControlPlane::PktHandler(const util::ContextPtr& ctx) {
  const auto env = CurrentEnvironment();
  int64_t rate;
  {
    std::lock_guard lk(RelayMux);
    rate = RelayRateLimit;
  }
  util::TokenBucket bucket(rate, rate, env.clock->Now());
  std::array<uint8_t, kFrameHeader + kTunMTU> buf{};
  const std::span<uint8_t> packetRoom = std::span<uint8_t>(buf).subspan(kFrameHeader);
  const auto ctl = controllerV4(ControllerIP);
  const bool cloud = VersionType == "cloud";

  while (!ctx->Done()) {
    auto n = UserspaceTunDev->Read(packetRoom, ctx);
    if (!n) {
      pathLog("packet handler").WithError(n.error()).Debug("Failed to read packet from TUN interface");
      if (ctx->Done() || util::Is(n.error(), util::ErrClosed)) break;
      continue;
    }
    const std::size_t size = *n;
    if (size < 20 || !ctl || !std::equal(ctl->begin(), ctl->end(), packetRoom.begin() + 16)) continue;
    const std::span<uint8_t> frame(buf.data(), kFrameHeader + size);

    bool limited = cloud;
    if (!limited) {
      for (const auto& c : Host->ConnsToPeer(ControllerID)) {
        if (IsRelayConn(*c)) {
          limited = true;
          break;
        }
      }
    }
    if (limited && !bucket.TryTake(static_cast<int64_t>(size), env.clock->Now())) continue;

    safeSendLinkStatus(*this, static_cast<int64_t>(size), 0);

    if (auto s = Stream.Get()) {
      const auto fail = writeFrame(*s, frame);
      if (fail == WriteFail::None) {
        updateLinkStatusForTransportStream(*this, s);
        continue;
      }
      pathLog("packet_handler")
          .Debug(fail == WriteFail::Size ? "Failed to write packet size to stream" : "Failed to write packet to stream");
      Stream.Set(nullptr);
      (void)s->Close();
    }
    auto fresh = Host->NewStream(ctx, ControllerID, !DisableRelayTransport);
    if (!fresh) {
      pathLog("packet_handler").WithError(fresh.error()).Debug("Failed to create new stream");
      continue;
    }
    auto s = *fresh;
    Stream.Set(s);
    const auto fail = writeFrame(*s, frame);
    if (fail == WriteFail::None) {
      updateLinkStatusForTransportStream(*this, s);
      continue;
    }
    pathLog("packet_handler")
        .Debug(fail == WriteFail::Size ? "Failed to write packet size to new stream"
                                       : "Failed to write packet to new stream");
    // Kept as the current stream: the next packet's write fails on it and replaces it.
    (void)s->Close();
  }
}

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
