// packetUnpacker: turns one received, still protected QUIC packet into its header
// and decrypted payload. It removes header protection, expands the truncated packet
// number, opens the payload in place with the keys of the packet's level, and returns
// errors the connection can sort into "buffer", "drop" and "close":
//   - the key-availability errors of the crypto setup (ErrKeysNotYetAvailable,
//     ErrKeysDropped), unchanged;
//   - a headerParseError (packet too short for a sample, unreadable header);
//   - handshake::ErrDecryptionFailed;
//   - wire::ErrInvalidReservedBits, only for a packet that authenticated;
//   - a TransportError PROTOCOL_VIOLATION "empty packet", or an opener's
//     TransportError (key update, AEAD limit).
//
// The buffer passed in is modified in place and the returned payload aliases it.
// Not synchronised: used on its connection's task only. Keeps no state of its own.
#pragma once

#include <cstdint>
#include <span>

#include "util/clock.h"
#include "util/result.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/wire/header.h"

namespace quic {

// Wraps the error of a header that could not be read; unwraps to it.
class headerParseError final : public vantle::util::ErrorPayload {
 public:
  explicit headerParseError(vantle::util::Error e) : err_{std::move(e)} {}
  std::string Message() const override { return err_[0].Message(); }
  const std::vector<vantle::util::Error>* Causes() const override { return &err_; }
  const vantle::util::Error& Err() const { return err_[0]; }

 private:
  std::vector<vantle::util::Error> err_;
};

struct unpackedPacket {
  wire::ExtendedHeader hdr;  // with the full packet number
  protocol::EncryptionLevel encryptionLevel = protocol::EncryptionLevel::Initial;
  std::span<uint8_t> data;  // the payload, inside the caller's buffer
};

struct unpackedShortHeaderPacket {
  protocol::PacketNumber pn = 0;
  protocol::PacketNumberLen pnLen = 0;
  protocol::KeyPhaseBit kp = protocol::KeyPhaseBit::Undefined;
  std::span<uint8_t> data;
};

class unpacker {
 public:
  virtual ~unpacker() = default;
  // hdr: the long header parsed by the receive path; data: exactly this packet.
  virtual vantle::util::Result<unpackedPacket> UnpackLongHeader(const wire::Header& hdr, std::span<uint8_t> data) = 0;
  virtual vantle::util::Result<unpackedShortHeaderPacket> UnpackShortHeader(vantle::util::MonoTime rcvTime,
                                                                            std::span<uint8_t> data) = 0;
};

class packetUnpacker final : public unpacker {
 public:
  // cs must outlive the unpacker; shortHdrConnIDLen is the length of our own IDs.
  packetUnpacker(handshake::CryptoSetup* cs, int shortHdrConnIDLen) : cs_(cs), shortHdrConnIDLen_(shortHdrConnIDLen) {}

  vantle::util::Result<unpackedPacket> UnpackLongHeader(const wire::Header& hdr, std::span<uint8_t> data) override;
  vantle::util::Result<unpackedShortHeaderPacket> UnpackShortHeader(vantle::util::MonoTime rcvTime,
                                                                    std::span<uint8_t> data) override;

 private:
  handshake::CryptoSetup* cs_;
  int shortHdrConnIDLen_;
};

// Removes long-header protection from data in place and completes the header into
// extHdr. Returns a headerParseError, or ErrInvalidReservedBits beside a complete
// header. The server uses it alone to check an Initial before answering it.
vantle::util::Status unpackLongHeader(handshake::LongHeaderOpener& opener, const wire::Header& hdr,
                                      std::span<uint8_t> data, wire::ExtendedHeader& extHdr);

}  // namespace quic
