/*
 * Turns text into Base64 and back through OpenSSL's EVP interface. Both directions check the key's
 * length, then take a cipher context from one shared helper. Sealing fills a single buffer from
 * front to back and encodes it last; opening decodes that buffer, cuts it at the same offsets and
 * returns the text once the tag has matched. OpenSSL failures become error values, and the
 * thread's error queue is emptied on the way.
 */
#include "internal/auth/seal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "internal/webServer/secrets.h"
#include "model/codec.h"
#include "platform/paths.h"

namespace vantle::auth {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Reports the oldest queued error and drops the rest: OpenSSL keeps its queue per thread, and a
// leftover would be blamed on a later call.
util::Error OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return util::Error::New("openssl error");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return util::Error::New(buf);
}

// Must run before NewGCM, which hands OpenSSL a bare pointer: AES-256 reads 32 bytes from it
// whatever the span's size.
util::Status CheckKey(std::span<const std::uint8_t> key) {
  if (key.size() != kSealKeySize) {
    return util::Errorf("failed to create cipher: {}", util::Errorf("invalid key size {}", key.size()));
  }
  return {};
}

// A context set up for AES-256-GCM with `key` and `nonce`, for sealing or opening.
util::Result<CipherCtx> NewGCM(std::span<const std::uint8_t> key, const std::uint8_t* nonce, bool seal) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return util::Errorf("failed to create cipher: {}", OpenSSLError());
  auto init = seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The cipher goes in first without key or nonce, so that the nonce length is set before the
  // nonce itself is read.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceSize), nullptr) != 1) {
    return util::Errorf("failed to create GCM: {}", OpenSSLError());
  }
  if (init(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return util::Errorf("failed to create cipher: {}", OpenSSLError());
  }
  return ctx;
}

}  // namespace

util::Result<std::string> Encrypt(std::string_view plain, std::span<const std::uint8_t> key) {
  VTRY(CheckKey(key));
  // For the 7 bytes of "hunter2" this is 12 + 7 + 16 = 35 bytes, 48 characters once encoded.
  std::vector<std::uint8_t> out(kSealNonceSize + plain.size() + kSealTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kSealNonceSize)) != 1) {
    return util::Errorf("failed to generate nonce: {}", OpenSSLError());
  }
  VTRY_ASSIGN(CipherCtx ctx, NewGCM(key, out.data(), true));
  int n = 0;
  int total = 0;
  std::uint8_t* ct = out.data() + kSealNonceSize;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), ct, &n, reinterpret_cast<const std::uint8_t*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
      return util::Errorf("failed to create GCM: {}", OpenSSLError());
    }
    total = n;
  }
  // GCM does not pad, so the final call adds no bytes and the tag goes right behind the
  // ciphertext. The tag can be fetched only after that call.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize),
                          ct + plain.size()) != 1) {
    return util::Errorf("failed to create GCM: {}", OpenSSLError());
  }
  return model::codec::EncodeBase64(out);
}

util::Result<std::string> Decrypt(std::string_view sealed, std::span<const std::uint8_t> key) {
  model::Bytes raw;
  if (!model::codec::DecodeBase64(sealed, raw)) {
    return util::Errorf("failed to decode base64: {}", util::Error::New("illegal base64 data"));
  }
  VTRY(CheckKey(key));
  if (raw.size() < kSealNonceSize) return util::Error::New("ciphertext too short");
  // A value too short to hold its tag cannot be opened either.
  if (raw.size() < kSealNonceSize + kSealTagSize) {
    return util::Errorf("failed to decrypt: {}", util::Error::New("message authentication failed"));
  }
  // The length checks above keep this from wrapping below zero: 35 bytes give 7, and the 28 of a
  // sealed empty text give 0.
  const std::size_t ct_size = raw.size() - kSealNonceSize - kSealTagSize;
  VTRY_ASSIGN(CipherCtx ctx, NewGCM(key, raw.data(), false));
  std::string plain(ct_size, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  int n = 0;
  if (ct_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), out, &n, raw.data() + kSealNonceSize, static_cast<int>(ct_size)) != 1) {
    return util::Errorf("failed to decrypt: {}", OpenSSLError());
  }
  // The tag must be set before the final call, which compares it. Until that succeeds `plain`
  // holds unverified bytes, so a failure returns the error alone.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize),
                          raw.data() + kSealNonceSize + ct_size) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + ct_size, &n) != 1) {
    ERR_clear_error();
    return util::Errorf("failed to decrypt: {}", util::Error::New("message authentication failed"));
  }
  return plain;
}

util::Result<std::vector<std::uint8_t>> LoadOrCreateSealKey(const std::string& dir) {
  return webserver::LoadOrCreateKeyFile(dir.empty() ? platform::SupportDir() : dir, kSealKeyFile, kSealKeySize);
}

}  // namespace vantle::auth
