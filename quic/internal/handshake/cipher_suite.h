// The three TLS 1.3 cipher suites QUIC packets are protected with, HKDF (RFC 5869)
// with TLS 1.3's HKDF-Expand-Label (RFC 8446 section 7.1), the version-dependent
// labels of RFC 9001 and RFC 9369, and xorNonceAEAD, the AEAD with the packet number
// folded into the IV.
//
// An xorNonceAEAD owns one OpenSSL cipher context per direction, keyed once (the
// first use of a direction sets it up); each packet only sets the nonce, so sealing
// and opening allocate nothing. It belongs to one connection's task: its scratch is
// unsynchronised.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quic/internal/protocol/version.h"

namespace quic::handshake {

inline constexpr uint16_t kTLSAES128GCMSHA256 = 0x1301;
inline constexpr uint16_t kTLSAES256GCMSHA384 = 0x1302;
inline constexpr uint16_t kTLSChaCha20Poly1305SHA256 = 0x1303;

// Every suite's AEAD tag, and so every sealer's overhead.
inline constexpr size_t kAEADOverhead = 16;
inline constexpr size_t kIVLen = 12;
// Header-protection samples are exactly this long.
inline constexpr size_t kHeaderProtectionSampleLen = 16;

enum class AEADAlgorithm : uint8_t { AESGCM, ChaCha20Poly1305 };

class xorNonceAEAD;

struct cipherSuite {
  uint16_t ID;
  const EVP_MD* (*Hash)();
  size_t KeyLen;
  AEADAlgorithm Algorithm;
  xorNonceAEAD (*AEAD)(std::span<const uint8_t> key, std::span<const uint8_t> iv);

  size_t IVLen() const { return kIVLen; }
  // The hash's output length: the length of this suite's traffic secrets.
  size_t HashLen() const;
};

// The suite with this TLS number; any other number is a BUG ("unknown cypher suite: %d").
const cipherSuite& getCipherSuite(uint16_t id);
// The TLS name of a suite, e.g. "TLS_AES_128_GCM_SHA256".
std::string_view CipherSuiteName(uint16_t id);

// The labels a version derives packet keys, IVs, header-protection keys and next
// key-phase secrets with.
struct VersionLabels {
  std::string_view Key, IV, HP, KU;
};
const VersionLabels& LabelsFor(protocol::Version v);

// HKDF-Extract(salt, ikm) with the given hash.
std::vector<uint8_t> hkdfExtract(const EVP_MD* hash, std::span<const uint8_t> salt,
                                 std::span<const uint8_t> ikm);
// HKDF-Expand(prk, info) into out (out.size() bytes).
void hkdfExpand(const EVP_MD* hash, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                std::span<uint8_t> out);
// HKDF-Expand-Label(secret, label, context, length) with the "tls13 " prefix.
std::vector<uint8_t> hkdfExpandLabel(const EVP_MD* hash, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label,
                                     size_t length);

// AES-GCM or ChaCha20-Poly1305 whose 12-byte nonce is the IV with an 8-byte
// big-endian packet number XORed into its last 8 bytes. Move-only.
struct providerAEAD;

class xorNonceAEAD {
 public:
  xorNonceAEAD(AEADAlgorithm alg, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  ~xorNonceAEAD();
  xorNonceAEAD(xorNonceAEAD&& o) noexcept;
  xorNonceAEAD& operator=(xorNonceAEAD&& o) noexcept;
  xorNonceAEAD(const xorNonceAEAD&) = delete;
  xorNonceAEAD& operator=(const xorNonceAEAD&) = delete;

  static constexpr size_t NonceSize() { return 8; }
  static constexpr size_t Overhead() { return kAEADOverhead; }

  // Writes plaintext.size() + Overhead() bytes to dst; dst may be plaintext.data()
  // (in place) or a buffer that does not overlap it.
  void Seal(uint8_t* dst, std::span<const uint8_t> plaintext, std::span<const uint8_t, 8> nonce,
            std::span<const uint8_t> ad);
  // Writes ciphertext.size() - Overhead() bytes to dst (same aliasing rule) and tells
  // whether the tag was authentic. On failure dst holds garbage.
  bool Open(uint8_t* dst, std::span<const uint8_t> ciphertext, std::span<const uint8_t, 8> nonce,
            std::span<const uint8_t> ad);

 private:
  // A keyed context of the cipher's provider (provider_ set) or an EVP context.
  void* context(bool seal);
  void applyNonce(std::span<const uint8_t, 8> nonce);
  void release();

  AEADAlgorithm alg_;
  std::array<uint8_t, 32> key_{};
  size_t keyLen_ = 0;
  std::array<uint8_t, kIVLen> nonceMask_{};
  const providerAEAD* provider_ = nullptr;
  void* sealCtx_ = nullptr;
  void* openCtx_ = nullptr;
};

xorNonceAEAD aeadAESGCMTLS13(std::span<const uint8_t> key, std::span<const uint8_t> iv);
xorNonceAEAD aeadChaCha20Poly1305(std::span<const uint8_t> key, std::span<const uint8_t> iv);

// The packet AEAD of a traffic secret: key and IV by HKDF-Expand-Label with the
// version's labels.
xorNonceAEAD createAEAD(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                        protocol::Version v);

// Writes pn big-endian into an 8-byte nonce buffer.
inline void PutPacketNumberNonce(std::array<uint8_t, 8>& buf, int64_t pn) {
  const auto u = static_cast<uint64_t>(pn);
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
}

}  // namespace quic::handshake
