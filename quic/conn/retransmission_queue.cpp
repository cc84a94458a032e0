/*
 * Holds frames that have to be sent again, sorted by encryption level, and hands them out one at a
 * time within a size limit. A frame enters through a level's handler when its packet is lost, or
 * through AddPing, and leaves the queue when a Get method returns it. Initial and Handshake keep
 * CRYPTO frames apart from the rest so that they can go first and be split; 1-RTT has a single
 * queue.
 */
#include "quic/conn/retransmission_queue.h"

#include "quic/internal/utils/invariant.h"

namespace quic {

using protocol::ByteCount;
using protocol::EncryptionLevel;

// One level's view of the queue, as the sent-packet handler sees it.
class retransmissionQueueAckHandler final : public ackhandler::FrameHandler {
 public:
  retransmissionQueueAckHandler(std::weak_ptr<retransmissionQueue> q, EncryptionLevel level)
      : q_(std::move(q)), level_(level) {}
  // Nothing to undo: a frame left the queue when it was handed out, and it comes back only through
  // OnLost.
  void OnAcked(wire::Frame&) override {}
  void OnLost(wire::Frame& f) override {
    if (auto q = q_.lock()) q->onLost(level_, f);
  }

 private:
  // The queue owns its handlers, so a strong pointer here would form a cycle and neither side
  // would be freed.
  std::weak_ptr<retransmissionQueue> q_;
  EncryptionLevel level_;
};

std::shared_ptr<retransmissionQueue> newRetransmissionQueue() {
  // The constructor is private, which rules out make_shared. The handlers are attached afterwards
  // because they need a weak pointer to a queue that a shared_ptr already owns.
  std::shared_ptr<retransmissionQueue> q(new retransmissionQueue());
  q->initialHandler_ = std::make_shared<retransmissionQueueAckHandler>(q, EncryptionLevel::Initial);
  q->handshakeHandler_ = std::make_shared<retransmissionQueueAckHandler>(q, EncryptionLevel::Handshake);
  q->appDataHandler_ = std::make_shared<retransmissionQueueAckHandler>(q, EncryptionLevel::OneRTT);
  return q;
}

void retransmissionQueue::AddPing(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial:
      initial_.emplace_back(wire::PingFrame{});
      return;
    case EncryptionLevel::Handshake:
      handshake_.emplace_back(wire::PingFrame{});
      return;
    case EncryptionLevel::OneRTT:
      appData_.emplace_back(wire::PingFrame{});
      return;
    default:
      Fatal("retransmissionQueue", "unexpected encryption level");
  }
}

wire::Frame retransmissionQueue::getFrame(queue<wire::CryptoFrame>& crypto, queue<wire::Frame>& other,
                                          ByteCount maxLen, protocol::Version v) {
  if (!crypto.empty()) {
    // Three outcomes: a part is returned and the remainder stays at the front; no split is needed
    // and the whole frame leaves; or a split is needed but no part fits, and the other queue gets
    // its chance.
    auto [part, needsSplit] = crypto.front().MaybeSplitOffFrame(maxLen, v);
    if (part) return wire::Frame(std::move(*part));
    if (!needsSplit) {
      wire::Frame f(std::move(crypto.front()));
      crypto.pop_front();
      return f;
    }
  }
  if (!other.empty() && wire::FrameLength(other.front(), v) <= maxLen) {
    wire::Frame f = std::move(other.front());
    other.pop_front();
    return f;
  }
  return {};
}

wire::Frame retransmissionQueue::GetInitialFrame(ByteCount maxLen, protocol::Version v) {
  return getFrame(initialCryptoData_, initial_, maxLen, v);
}

wire::Frame retransmissionQueue::GetHandshakeFrame(ByteCount maxLen, protocol::Version v) {
  return getFrame(handshakeCryptoData_, handshake_, maxLen, v);
}

wire::Frame retransmissionQueue::GetAppDataFrame(ByteCount maxLen, protocol::Version v) {
  // CRYPTO frames at this level share the queue and are not split, so one longer than maxLen waits
  // at the front like any other frame.
  if (appData_.empty() || wire::FrameLength(appData_.front(), v) > maxLen) return {};
  wire::Frame f = std::move(appData_.front());
  appData_.pop_front();
  return f;
}

void retransmissionQueue::onLost(EncryptionLevel level, wire::Frame& f) {
  // ACK frames are never retransmitted (and point at a record owned elsewhere).
  if (std::holds_alternative<std::monostate>(f) || std::holds_alternative<wire::AckFrame*>(f)) return;
  auto* crypto = std::get_if<wire::CryptoFrame>(&f);
  switch (level) {
    case EncryptionLevel::Initial:
      if (crypto) {
        initialCryptoData_.push_back(std::move(*crypto));
      } else {
        initial_.push_back(std::move(f));
      }
      break;
    case EncryptionLevel::Handshake:
      if (crypto) {
        handshakeCryptoData_.push_back(std::move(*crypto));
      } else {
        handshake_.push_back(std::move(f));
      }
      break;
    default:
      if (std::holds_alternative<wire::StreamFramePtr>(f)) {
        Fatal("retransmissionQueue", "STREAM frames are handled with their respective streams.");
      }
      appData_.push_back(std::move(f));
      break;
  }
  // Marks the frame as taken. If the same object is reported lost again, the check at the top
  // returns and no moved-from frame is queued.
  f = std::monostate{};
}

}  // namespace quic
