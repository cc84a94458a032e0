/*
 * Seals and opens long-header packets by writing the packet number into a reusable nonce buffer
 * and handing it to the AEAD. Buffer sizes are checked before any cryptography, and an opener
 * advances its highest packet number only on success.
 */
#include "quic/internal/handshake/aead.h"

#include "quic/internal/utils/invariant.h"

namespace quic::handshake {

const vantle::util::Error& ErrDecryptionFailed = vantle::util::Error::Sentinel("decryption failed");
const vantle::util::Error& ErrKeysNotYetAvailable =
    vantle::util::Error::Sentinel("CryptoSetup: keys at this encryption level not yet available");
const vantle::util::Error& ErrKeysDropped = vantle::util::Error::Sentinel("CryptoSetup: keys were already dropped");

void CheckSealRoom(std::span<uint8_t> dst, size_t n) {
  if (dst.size() < n) Fatalf("CheckSealRoom", "seal buffer of {} bytes is too small for {}", dst.size(), n);
}

std::span<uint8_t> longHeaderSealer::Seal(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                          protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  const size_t n = plaintext.size() + kAEADOverhead;
  CheckSealRoom(dst, n);
  PutPacketNumberNonce(nonceBuf_, pn);
  aead_.Seal(dst.data(), plaintext, nonceBuf_, ad);
  return dst.first(n);
}

vantle::util::Result<std::span<uint8_t>> longHeaderOpener::Open(std::span<uint8_t> dst,
                                                                std::span<const uint8_t> ciphertext,
                                                                protocol::PacketNumber pn,
                                                                std::span<const uint8_t> ad) {
  // Anything shorter than the tag cannot authenticate, and the subtraction below would wrap
  // around.
  if (ciphertext.size() < kAEADOverhead) return ErrDecryptionFailed;
  const size_t n = ciphertext.size() - kAEADOverhead;
  CheckSealRoom(dst, n);
  PutPacketNumberNonce(nonceBuf_, pn);
  if (!aead_.Open(dst.data(), ciphertext, nonceBuf_, ad)) return ErrDecryptionFailed;
  // Only an authenticated packet may move this value, because DecodePacketNumber expands truncated
  // numbers relative to it. The maximum is kept since packets can arrive out of order.
  if (pn > highestRcvdPN_) highestRcvdPN_ = pn;
  return dst.first(n);
}

}  // namespace quic::handshake
