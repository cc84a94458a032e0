// The sealers and openers a QUIC connection protects its packets with: long-header
// (Initial, 0-RTT, Handshake) and short-header (1-RTT, with key updates) forms, and
// the shared errors the connection compares results against.
//
// Sealing and opening work in place: Seal may write over its plaintext and Open over
// its ciphertext (dst.data() == input.data()), or use a separate buffer. Neither
// allocates. Every sealer and opener belongs to one connection's task and is not
// synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "util/clock.h"
#include "util/result.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::handshake {

// "decryption failed": a packet did not authenticate.
extern const vantle::util::Error& ErrDecryptionFailed;
// "CryptoSetup: keys at this encryption level not yet available"
extern const vantle::util::Error& ErrKeysNotYetAvailable;
// "CryptoSetup: keys were already dropped"
extern const vantle::util::Error& ErrKeysDropped;

class LongHeaderSealer {
 public:
  virtual ~LongHeaderSealer() = default;
  // Masks a long header: sample is the 16 ciphertext bytes after the packet number's
  // first 4 bytes, firstByte the header's first byte, pnBytes the packet number.
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  virtual size_t Overhead() const = 0;
  // Seals plaintext under packet number pn with associated data ad (the header) into
  // dst, which must hold plaintext.size() + Overhead() bytes; returns those bytes.
  virtual std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                  protocol::PacketNumber pn, std::span<const uint8_t> ad) = 0;
};

class LongHeaderOpener {
 public:
  virtual ~LongHeaderOpener() = default;
  // The full packet number of a truncated one, against the highest opened so far.
  virtual protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                                    protocol::PacketNumberLen wirePNLen) const = 0;
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  // Opens ciphertext (tag included) into dst (ciphertext.size() - Overhead() bytes);
  // returns the plaintext or ErrDecryptionFailed, in which case nothing changed.
  virtual vantle::util::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> ciphertext,
                                                        protocol::PacketNumber pn, std::span<const uint8_t> ad) = 0;
};

class ShortHeaderSealer {
 public:
  virtual ~ShortHeaderSealer() = default;
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  // The key-phase bit of the next packet; may start a key update first.
  virtual protocol::KeyPhaseBit KeyPhase() = 0;
  virtual size_t Overhead() const = 0;
  virtual std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                  protocol::PacketNumber pn, std::span<const uint8_t> ad) = 0;
};

class ShortHeaderOpener {
 public:
  virtual ~ShortHeaderOpener() = default;
  virtual protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                                    protocol::PacketNumberLen wirePNLen) const = 0;
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  // Opens a 1-RTT packet received at rcvTime with key-phase bit kp. Errors:
  // ErrDecryptionFailed, ErrKeysDropped (a packet of a discarded key phase), or a
  // TransportError KEY_UPDATE_ERROR / AEAD_LIMIT_REACHED that closes the connection.
  virtual vantle::util::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> ciphertext,
                                                        vantle::util::MonoTime rcvTime, protocol::PacketNumber pn,
                                                        protocol::KeyPhaseBit kp, std::span<const uint8_t> ad) = 0;
};

// The long-header sealer and opener (RFC 9001 section 5): an xorNonceAEAD
// and a long-header protector.
class longHeaderSealer final : public LongHeaderSealer {
 public:
  longHeaderSealer(xorNonceAEAD aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    headerProtector_->EncryptHeader(sample, firstByte, pnBytes);
  }
  size_t Overhead() const override { return kAEADOverhead; }
  std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override;

 private:
  xorNonceAEAD aead_;
  std::unique_ptr<headerProtector> headerProtector_;
  std::array<uint8_t, 8> nonceBuf_{};
};

class longHeaderOpener final : public LongHeaderOpener {
 public:
  longHeaderOpener(xorNonceAEAD aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}
  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen wirePNLen) const override {
    return protocol::DecodePacketNumber(wirePN, wirePNLen, highestRcvdPN_);
  }
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    headerProtector_->DecryptHeader(sample, firstByte, pnBytes);
  }
  vantle::util::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> ciphertext,
                                                protocol::PacketNumber pn, std::span<const uint8_t> ad) override;

 private:
  xorNonceAEAD aead_;
  std::unique_ptr<headerProtector> headerProtector_;
  protocol::PacketNumber highestRcvdPN_ = 0;
  std::array<uint8_t, 8> nonceBuf_{};
};

// Aborts unless dst has room for n bytes (a caller's sizing error).
void CheckSealRoom(std::span<uint8_t> dst, size_t n);

}  // namespace quic::handshake
