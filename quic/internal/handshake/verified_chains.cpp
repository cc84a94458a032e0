/*
 * Remembers which certificate chains passed verification and for how long. KeyOf hashes chain,
 * name and side into a key and Contains looks it up; after a successful verification AddChain
 * reads the certificates' dates and hands the common window to Add. The map and the eviction queue
 * change together under one mutex, while hashing and parsing run outside it.
 */
#include "quic/internal/handshake/verified_chains.h"

#include <gnutls/x509.h>
#include <openssl/evp.h>

#include <algorithm>

#include "quic/internal/utils/invariant.h"

namespace quic::handshake {

VerifiedChains::Key VerifiedChains::KeyOf(std::span<const gnutls_datum_t> chain, std::string_view name, bool client) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  const uint8_t side = client ? 1 : 0;
  bool ok = c != nullptr && EVP_DigestInit_ex2(c, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(c, &side, 1) == 1;
  // Every field with its length first, so that no two inputs share an encoding.
  auto field = [&](const void* p, uint64_t len) {
    uint8_t l[8];
    // Big-endian length: 300 becomes six zero bytes, then 1 and 44.
    for (int i = 0; i < 8; ++i) l[i] = static_cast<uint8_t>(len >> (8 * (7 - i)));
    ok = ok && EVP_DigestUpdate(c, l, sizeof l) == 1 && (len == 0 || EVP_DigestUpdate(c, p, len) == 1);
  };
  field(name.data(), name.size());
  for (const auto& d : chain) field(d.data, d.size);
  Key k{};
  unsigned n = 0;
  ok = ok && EVP_DigestFinal_ex(c, k.data(), &n) == 1 && n == k.size();
  EVP_MD_CTX_free(c);
  if (!ok) Fatal("VerifiedChains", "SHA-256 failed");
  return k;
}

bool VerifiedChains::Contains(const Key& k, std::time_t now) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(k);
  return it != entries_.end() && now >= it->second.from && now <= it->second.until;
}

void VerifiedChains::Add(const Key& k, std::time_t validFrom, std::time_t validUntil) {
  std::lock_guard<std::mutex> lk(mu_);
  while (entries_.size() >= kMaxVerifiedChains && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  // Only a new key is queued; re-adding a present one updates its window but keeps its place in
  // the eviction order.
  if (entries_.insert_or_assign(k, validity{validFrom, validUntil}).second) order_.push_back(k);
}

bool VerifiedChains::AddChain(const Key& k, std::span<const gnutls_datum_t> chain) {
  if (chain.empty()) return false;
  std::time_t from = 0, until = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return false;
    const bool ok = gnutls_x509_crt_import(crt, &chain[i], GNUTLS_X509_FMT_DER) >= 0;
    const std::time_t a = ok ? gnutls_x509_crt_get_activation_time(crt) : -1;
    const std::time_t b = ok ? gnutls_x509_crt_get_expiration_time(crt) : -1;
    // Released before the check below, so the failure return does not leak it.
    gnutls_x509_crt_deinit(crt);
    if (a == static_cast<std::time_t>(-1) || b == static_cast<std::time_t>(-1)) return false;
    // Windows 10 to 50 and 20 to 40 leave 20 to 40.
    from = i == 0 ? a : std::max(from, a);
    until = i == 0 ? b : std::min(until, b);
  }
  Add(k, from, until);
  return true;
}

void VerifiedChains::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
  order_.clear();
}

}  // namespace quic::handshake
