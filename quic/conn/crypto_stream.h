// cryptoStream and cryptoStreamManager: the TLS handshake bytes of a connection, one
// stream per encryption level (Initial, Handshake, 1-RTT; 0-RTT packets carry no
// CRYPTO frames).
//
// Receiving: CRYPTO frames are reassembled in offset order. A level accepts data up
// to offset 16384 (CRYPTO_BUFFER_EXCEEDED beyond); once the level is finished (its
// keys dropped) retransmissions of data already seen are ignored and new data is a
// PROTOCOL_VIOLATION. Finishing a level with unread data is a PROTOCOL_VIOLATION.
// Sending: the handshake's output is buffered and cut into CRYPTO frames in offset
// order.
//
// Not thread-safe: used on the connection's task only.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/result.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frames.h"
#include "quic/streams/frame_sorter.h"

namespace quic {

class cryptoStream {
 public:
  // The frame's bytes are taken over (kept until read).
  vantle::util::Status HandleCryptoFrame(wire::CryptoFrame frame);
  // The next contiguous piece of received data, Data empty when the piece at the read
  // position has not arrived. The bytes stay valid until the piece's DoneCb runs (at
  // the latest when the piece is destroyed).
  poppedFrame GetCryptoData();
  // Closes the level for receiving.
  vantle::util::Status Finish();

  // Appends outgoing handshake data; always takes all of it.
  std::size_t Write(std::span<const uint8_t> p);
  bool HasData() const { return !writeBuf_.empty(); }
  // A CRYPTO frame of at most maxLen bytes with the next buffered data (no data when
  // not even one byte fits).
  wire::CryptoFrame PopCryptoFrame(protocol::ByteCount maxLen);

 private:
  frameSorter queue_;
  protocol::ByteCount highestOffset_ = 0;
  bool finished_ = false;
  protocol::ByteCount writeOffset_ = 0;
  std::vector<uint8_t> writeBuf_;
};

std::shared_ptr<cryptoStream> newCryptoStream();

class cryptoStreamManager {
 public:
  cryptoStreamManager(std::shared_ptr<cryptoStream> initial, std::shared_ptr<cryptoStream> handshake,
                      std::shared_ptr<cryptoStream> oneRTT);

  // A plain error "received CRYPTO frame with unexpected encryption level: %s" for
  // 0-RTT (or any unknown level).
  vantle::util::Status HandleCryptoFrame(wire::CryptoFrame frame, protocol::EncryptionLevel level);
  // Stops the process for a level without a crypto stream.
  poppedFrame GetCryptoData(protocol::EncryptionLevel level);
  // A CRYPTO frame from the 1-RTT stream, or none while it has nothing to send.
  std::optional<wire::CryptoFrame> GetPostHandshakeData(protocol::ByteCount maxSize);
  // Finishes the Initial or Handshake stream; any other level stops the process.
  vantle::util::Status Drop(protocol::EncryptionLevel level);

 private:
  std::shared_ptr<cryptoStream> initialStream_;
  std::shared_ptr<cryptoStream> handshakeStream_;
  std::shared_ptr<cryptoStream> oneRTTStream_;
};

std::unique_ptr<cryptoStreamManager> newCryptoStreamManager(std::shared_ptr<cryptoStream> initial,
                                                            std::shared_ptr<cryptoStream> handshake,
                                                            std::shared_ptr<cryptoStream> oneRTT);

}  // namespace quic
