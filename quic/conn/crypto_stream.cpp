/*
 * Moves handshake bytes in both directions. Received frames pass the offset checks into a frame
 * sorter and leave through GetCryptoData; written bytes gather in a buffer from which
 * PopCryptoFrame cuts frames. The two directions share no state, so finishing a level ends
 * receiving while buffered output can still be popped. cryptoStreamManager only selects a stream
 * by encryption level and has no write method: handshake output goes in through a shared pointer
 * to the stream itself.
 */
#include "quic/conn/crypto_stream.h"

#include <algorithm>

#include "quic/internal/utils/invariant.h"
#include "quic/conn/params.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using qerr::TransportErrorCode;
using vantle::util::Errorf;
using vantle::util::Status;

std::shared_ptr<cryptoStream> newCryptoStream() { return std::make_shared<cryptoStream>(); }

Status cryptoStream::HandleCryptoFrame(wire::CryptoFrame frame) {
  // end is exclusive, so 384 bytes at offset 16000 end at 16384 and pass, while 385 bytes do not.
  // This check precedes the finished one, so data beyond the limit gets CryptoBufferExceeded even
  // on a finished level.
  const ByteCount end = frame.Offset + static_cast<ByteCount>(frame.Data.size());
  if (end > kMaxCryptoStreamOffset) {
    return qerr::NewTransportError(
        TransportErrorCode::CryptoBufferExceeded,
        fmt::format("received invalid offset {} on crypto stream, maximum allowed {}", end, kMaxCryptoStreamOffset));
  }
  if (finished_) {
    // If 100 bytes were received before Finish, a frame covering 50 to 99 is ignored, while one
    // reaching byte 100 is an error.
    if (end > highestOffset_) {
      return qerr::NewTransportError(TransportErrorCode::ProtocolViolation,
                                     "received crypto data after change of encryption level");
    }
    return {};  // a retransmission of data already received
  }
  // Frames may arrive late or twice, so the mark must never fall; otherwise a retransmission after
  // Finish could be taken for new data.
  highestOffset_ = std::max(highestOffset_, end);
  // The vector's heap block does not move with the vector: the span stays valid while
  // the callback owns it.
  std::span<const uint8_t> data(frame.Data);
  // The span is taken before the move, which leaves frame.Data empty. Swapping with an empty
  // vector frees the block as soon as the callback runs; clear() would keep the capacity.
  return queue_.Push(data, frame.Offset, DoneCallback([owned = std::move(frame.Data)]() mutable {
                       std::vector<uint8_t>().swap(owned);
                     }));
}

poppedFrame cryptoStream::GetCryptoData() { return queue_.Pop(); }

Status cryptoStream::Finish() {
  // Data behind a gap counts as unread too. On this error finished_ stays false, so the stream is
  // not closed for receiving.
  if (queue_.HasMoreData()) {
    return qerr::NewTransportError(TransportErrorCode::ProtocolViolation,
                                   "encryption level changed, but crypto stream has more data to read");
  }
  finished_ = true;
  return {};
}

std::size_t cryptoStream::Write(std::span<const uint8_t> p) {
  writeBuf_.insert(writeBuf_.end(), p.begin(), p.end());
  return p.size();
}

wire::CryptoFrame cryptoStream::PopCryptoFrame(ByteCount maxLen) {
  wire::CryptoFrame f;
  // Must be set before MaxDataLen is asked, because the offset is a variable-length integer in the
  // frame header and a larger one leaves less room for data.
  f.Offset = writeOffset_;
  const auto n = static_cast<std::size_t>(
      std::min<ByteCount>(f.MaxDataLen(maxLen), static_cast<ByteCount>(writeBuf_.size())));
  f.Data.assign(writeBuf_.begin(), writeBuf_.begin() + static_cast<std::ptrdiff_t>(n));
  writeBuf_.erase(writeBuf_.begin(), writeBuf_.begin() + static_cast<std::ptrdiff_t>(n));
  // Keeps writeOffset_ equal to the stream offset of writeBuf_'s first byte. When n is 0 nothing
  // changes and the frame comes back empty.
  writeOffset_ += static_cast<ByteCount>(n);
  return f;
}

cryptoStreamManager::cryptoStreamManager(std::shared_ptr<cryptoStream> initial,
                                         std::shared_ptr<cryptoStream> handshake,
                                         std::shared_ptr<cryptoStream> oneRTT)
    : initialStream_(std::move(initial)), handshakeStream_(std::move(handshake)), oneRTTStream_(std::move(oneRTT)) {}

std::unique_ptr<cryptoStreamManager> newCryptoStreamManager(std::shared_ptr<cryptoStream> initial,
                                                            std::shared_ptr<cryptoStream> handshake,
                                                            std::shared_ptr<cryptoStream> oneRTT) {
  return std::make_unique<cryptoStreamManager>(std::move(initial), std::move(handshake), std::move(oneRTT));
}

Status cryptoStreamManager::HandleCryptoFrame(wire::CryptoFrame frame, EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial:
      return initialStream_->HandleCryptoFrame(std::move(frame));
    case EncryptionLevel::Handshake:
      return handshakeStream_->HandleCryptoFrame(std::move(frame));
    case EncryptionLevel::OneRTT:
      return oneRTTStream_->HandleCryptoFrame(std::move(frame));
    // The level comes with a received frame, so an unexpected one is returned as an error, whereas
    // GetCryptoData and Drop treat it as a mistake of the caller and stop the process.
    default:
      return Errorf("received CRYPTO frame with unexpected encryption level: {}", level);
  }
}

poppedFrame cryptoStreamManager::GetCryptoData(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial:
      return initialStream_->GetCryptoData();
    case EncryptionLevel::Handshake:
      return handshakeStream_->GetCryptoData();
    case EncryptionLevel::OneRTT:
      return oneRTTStream_->GetCryptoData();
    default:
      Fatalf("cryptoStreamManager", "received CRYPTO frame with unexpected encryption level: {}", level);
  }
}

std::optional<wire::CryptoFrame> cryptoStreamManager::GetPostHandshakeData(ByteCount maxSize) {
  // Only an empty buffer gives nullopt; with data waiting but maxSize too small, the caller gets a
  // frame without data.
  if (!oneRTTStream_->HasData()) return std::nullopt;
  return oneRTTStream_->PopCryptoFrame(maxSize);
}

Status cryptoStreamManager::Drop(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial:
      return initialStream_->Finish();
    case EncryptionLevel::Handshake:
      return handshakeStream_->Finish();
    default:
      Fatalf("cryptoStreamManager", "dropped unexpected encryption level: {}", level);
  }
}

}  // namespace quic
