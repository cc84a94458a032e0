// retransmissionQueue: frames to send again at the Initial, Handshake and 1-RTT
// levels: CRYPTO and control frames of packets declared lost, and PINGs that make a
// probe packet ack-eliciting. STREAM frames never come here (each send stream keeps
// its own), nor PATH_CHALLENGE/PATH_RESPONSE or DATAGRAM frames.
//
// The packer attaches one of the level handlers (InitialAckHandler, ...) to the frames
// it sends; when a packet is lost the sent-packet handler calls OnLost and the frame is
// queued again as it was. Frames leave in queueing order; a frame that does not fit
// blocks those behind it. A CRYPTO frame is split in place when only part of it fits.
//
// Not thread-safe: used on the connection's task only. The handlers hold the queue
// weakly, so a lost-frame callback after the queue is gone does nothing.
#pragma once

#include <memory>

#include "util/ring_queue.h"

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frame.h"

namespace quic {

class retransmissionQueue : public std::enable_shared_from_this<retransmissionQueue> {
 public:
  // Stops the process with "unexpected encryption level" for 0-RTT.
  void AddPing(protocol::EncryptionLevel level);

  bool HasInitialData() const { return !initialCryptoData_.empty() || !initial_.empty(); }
  bool HasHandshakeData() const { return !handshakeCryptoData_.empty() || !handshake_.empty(); }
  bool HasAppData() const { return !appData_.empty(); }

  // The next frame of at most maxLen bytes, or std::monostate when none fits.
  wire::Frame GetInitialFrame(protocol::ByteCount maxLen, protocol::Version v);
  wire::Frame GetHandshakeFrame(protocol::ByteCount maxLen, protocol::Version v);
  wire::Frame GetAppDataFrame(protocol::ByteCount maxLen, protocol::Version v);

  std::shared_ptr<ackhandler::FrameHandler> InitialAckHandler() const { return initialHandler_; }
  std::shared_ptr<ackhandler::FrameHandler> HandshakeAckHandler() const { return handshakeHandler_; }
  // Stops the process with "STREAM frames are handled with their respective streams."
  // when handed a STREAM frame.
  std::shared_ptr<ackhandler::FrameHandler> AppDataAckHandler() const { return appDataHandler_; }

 private:
  friend std::shared_ptr<retransmissionQueue> newRetransmissionQueue();
  friend class retransmissionQueueAckHandler;
  retransmissionQueue() = default;

  // Ring queues allocate nothing until a frame is queued: most connections never lose a
  // control frame, and five empty deques cost about 3 KiB per connection.
  template <class T>
  using queue = vantle::util::detail::RingQueue<T>;

  static wire::Frame getFrame(queue<wire::CryptoFrame>& crypto, queue<wire::Frame>& other,
                              protocol::ByteCount maxLen, protocol::Version v);
  void onLost(protocol::EncryptionLevel level, wire::Frame& f);

  queue<wire::Frame> initial_;
  queue<wire::CryptoFrame> initialCryptoData_;
  queue<wire::Frame> handshake_;
  queue<wire::CryptoFrame> handshakeCryptoData_;
  queue<wire::Frame> appData_;

  std::shared_ptr<ackhandler::FrameHandler> initialHandler_;
  std::shared_ptr<ackhandler::FrameHandler> handshakeHandler_;
  std::shared_ptr<ackhandler::FrameHandler> appDataHandler_;
};

std::shared_ptr<retransmissionQueue> newRetransmissionQueue();

}  // namespace quic
