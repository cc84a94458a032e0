/*
 * Turns a traffic secret into a keyed cipher context and masks packet headers with it.
 * newHeaderProtector picks the label by version and the class by suite id; the factory derives the
 * key, has the constructor key the context, then wipes its own copy. Per packet, both virtual
 * methods lead to apply, which checks the sample, writes a new mask to mask_ and passes it to
 * applyMask. Calls on one object must not overlap, since each changes mask_.
 */
#include "quic/internal/handshake/header_protector.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "quic/internal/utils/invariant.h"

namespace quic::handshake {
namespace {

// mask[0] covers the first byte, mask[1] to mask[4] the packet number. With mask[0] = 0xff, a long
// header's 0xc3 becomes 0xcc and a short header's 0x43 becomes 0x5c; a second pass restores both.
void applyMask(const uint8_t* mask, bool isLongHeader, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  *firstByte ^= mask[0] & (isLongHeader ? 0x0f : 0x1f);
  // Bytes past the fourth stay as they are, which also keeps reads inside the five-byte ChaCha20
  // mask.
  for (size_t i = 0; i < pnBytes.size() && i < 4; ++i) pnBytes[i] ^= mask[1 + i];
}

void checkSample(std::span<const uint8_t> sample) {
  // A short AES input would yield no block and leave the previous mask in mask_, and ChaCha20
  // reads its IV through a bare pointer, so the length is settled before either cipher runs.
  if (sample.size() != kHeaderProtectionSampleLen) Fatal("headerProtector", "invalid sample size");
}

// Fetched once: the implicit fetch of EVP_aes_128_ecb() and the like costs a provider
// look-up at every key set-up.
const EVP_CIPHER* fetched(const char* name) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) Fatalf("headerProtector", "{} unavailable", name);
  return c;
}

class aesHeaderProtector final : public headerProtector {
 public:
  aesHeaderProtector(std::span<const uint8_t> key, bool isLongHeader) : isLongHeader_(isLongHeader) {
    static const EVP_CIPHER* aes128 = fetched("AES-128-ECB");
    static const EVP_CIPHER* aes256 = fetched("AES-256-ECB");
    // A 16-byte key selects AES-128 and any other length AES-256, which reads 32 bytes, so the key
    // must be 16 or 32 bytes long.
    const EVP_CIPHER* c = key.size() == 16 ? aes128 : aes256;
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, c, nullptr, key.data(), nullptr) != 1) {
      Fatal("aesHeaderProtector", "AES header protection set-up failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~aesHeaderProtector() override { EVP_CIPHER_CTX_free(ctx_); }

  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    apply(sample, firstByte, pnBytes);
  }
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    apply(sample, firstByte, pnBytes);
  }

 private:
  void apply(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
    checkSample(sample);
    int outl = 0;
    // ECB over one block keeps no state between calls, so the keyed context is reused as is.
    if (EVP_EncryptUpdate(ctx_, mask_.data(), &outl, sample.data(), static_cast<int>(sample.size())) != 1) {
      Fatal("aesHeaderProtector", "AES header protection failed");
    }
    applyMask(mask_.data(), isLongHeader_, firstByte, pnBytes);
  }

  // ECB writes a whole block, so 16 bytes are needed although applyMask reads at most five.
  std::array<uint8_t, 16> mask_{};
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool isLongHeader_;
};

class chachaHeaderProtector final : public headerProtector {
 public:
  chachaHeaderProtector(std::span<const uint8_t> key, bool isLongHeader) : isLongHeader_(isLongHeader) {
    if (key.size() != 32) Fatal("chachaHeaderProtector", "invalid ChaCha20 header protection key length");
    static const EVP_CIPHER* chacha = fetched("ChaCha20");
    ctx_ = EVP_CIPHER_CTX_new();
    // No IV is given yet: the sample serves as IV and is set for each packet in apply.
    if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, chacha, nullptr, key.data(), nullptr) != 1) {
      Fatal("chachaHeaderProtector", "ChaCha20 header protection set-up failed");
    }
  }
  ~chachaHeaderProtector() override { EVP_CIPHER_CTX_free(ctx_); }

  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    apply(sample, firstByte, pnBytes);
  }
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    apply(sample, firstByte, pnBytes);
  }

 private:
  void apply(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
    checkSample(sample);
    // OpenSSL's ChaCha20 IV is the 4-byte little-endian counter followed by the 12-byte
    // nonce: exactly the sample's layout in RFC 9001 section 5.4.4.
    static constexpr std::array<uint8_t, 5> kZeros{};
    int outl = 0;
    // The null cipher and key keep the constructor's key, while the new IV restarts the key
    // stream. Encrypting zeros yields the key stream itself, which is the mask. A sample starting
    // 01 00 00 00 sets the block counter to 1.
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, sample.data()) != 1 ||
        EVP_EncryptUpdate(ctx_, mask_.data(), &outl, kZeros.data(), static_cast<int>(kZeros.size())) != 1) {
      Fatal("chachaHeaderProtector", "ChaCha20 header protection failed");
    }
    applyMask(mask_.data(), isLongHeader_, firstByte, pnBytes);
  }

  std::array<uint8_t, 5> mask_{};
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool isLongHeader_;
};

std::vector<uint8_t> hpKey(const cipherSuite& suite, std::span<const uint8_t> secret, std::string_view label) {
  return hkdfExpandLabel(suite.Hash(), secret, {}, label, suite.KeyLen);
}

}  // namespace

std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                                                    bool isLongHeader, protocol::Version v) {
  const std::string_view label = LabelsFor(v).HP;
  switch (suite.ID) {
    case kTLSAES128GCMSHA256:
    case kTLSAES256GCMSHA384:
      return newAESHeaderProtector(suite, trafficSecret, isLongHeader, label);
    case kTLSChaCha20Poly1305SHA256:
      return newChaChaHeaderProtector(suite, trafficSecret, isLongHeader, label);
    default:
      // No return follows, so this relies on Fatalf not coming back.
      Fatalf("headerProtector", "Invalid cipher suite id: {}", suite.ID);
  }
}

std::unique_ptr<headerProtector> newAESHeaderProtector(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                                                       bool isLongHeader, std::string_view hkdfLabel) {
  auto key = hpKey(suite, trafficSecret, hkdfLabel);
  auto p = std::make_unique<aesHeaderProtector>(key, isLongHeader);
  // The context holds its own key schedule by now, so wiping the derived key does not disturb p.
  OPENSSL_cleanse(key.data(), key.size());
  return p;
}

std::unique_ptr<headerProtector> newChaChaHeaderProtector(const cipherSuite& suite,
                                                          std::span<const uint8_t> trafficSecret, bool isLongHeader,
                                                          std::string_view hkdfLabel) {
  auto key = hpKey(suite, trafficSecret, hkdfLabel);
  auto p = std::make_unique<chachaHeaderProtector>(key, isLongHeader);
  OPENSSL_cleanse(key.data(), key.size());
  return p;
}

}  // namespace quic::handshake
