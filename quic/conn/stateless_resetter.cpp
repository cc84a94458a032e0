/*
 * Computes each token with an OpenSSL HMAC-SHA256 context that the constructor keys once and every
 * later call uses again. A call feeds in the ID, takes out the digest and re-arms the context for
 * the next one, so the context is ready to use between calls. A missing random source or a failing
 * OpenSSL call ends in Fatal instead of an error for the caller.
 */
#include "quic/conn/stateless_resetter.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "quic/internal/utils/invariant.h"
#include "util/random.h"

namespace quic {

struct statelessResetter::hmacState {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  // Both free functions accept null, so a state that was only partly set up can be destroyed too.
  ~hmacState() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

statelessResetter::statelessResetter(const std::optional<StatelessResetKey>& key) : h_(std::make_unique<hmacState>()) {
  StatelessResetKey k{};
  if (key) {
    k = *key;
  } else if (!vantle::util::RandomBytes(k).ok()) {
    Fatal("statelessResetter", "no secure random source for the reset key");
  }
  h_->mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  h_->ctx = h_->mac ? EVP_MAC_CTX_new(h_->mac) : nullptr;
  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  // A length of 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  const bool ok = h_->ctx != nullptr && EVP_MAC_init(h_->ctx, k.data(), k.size(), params) == 1;
  // Wiped before the result is checked, so the local key copy is gone on both paths.
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) Fatal("statelessResetter", "cannot set up HMAC-SHA256");
}

statelessResetter::~statelessResetter() = default;

protocol::StatelessResetToken statelessResetter::GetStatelessResetToken(const protocol::ConnectionID& id) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  size_t n = 0;
  auto bytes = id.Bytes();
  // Update, final and re-init must run as one unit; interleaved calls would mix two IDs into one
  // digest.
  std::lock_guard<std::mutex> lk(mx_);
  // A null key re-initialises the state with the key it was set up with.
  if (EVP_MAC_update(h_->ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_MAC_final(h_->ctx, digest.data(), &n, digest.size()) != 1 || n < 16 ||
      EVP_MAC_init(h_->ctx, nullptr, 0, nullptr) != 1) {
    Fatal("statelessResetter", "HMAC-SHA256 failed");
  }
  protocol::StatelessResetToken token;
  std::copy_n(digest.begin(), token.size(), token.begin());
  OPENSSL_cleanse(digest.data(), digest.size());
  return token;
}

std::shared_ptr<statelessResetter> newStatelessResetter(const std::optional<StatelessResetKey>& key) {
  return std::make_shared<statelessResetter>(key);
}

}  // namespace quic
