/*
 * Keeps verified tokens in one flat array, where each set is a run of kWays neighbouring entries
 * chosen by a keyed hash. Contains and Insert compute the set before taking the mutex, as the hash
 * keys and mask are fixed at construction, then call UseKey before touching any entry.
 */
#include "api/middleware/token_cache.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>

#include "util/random.h"
#include "util/siphash.h"

namespace vantle::api::middleware {

VerifiedTokenCache::VerifiedTokenCache(std::size_t sets) {
  // Rounding to a power of two lets a mask pick the set: 5 becomes 8 sets, mask 7, and 32 entries.
  std::size_t n = std::bit_ceil(sets < 1 ? std::size_t{1} : sets);
  set_mask_ = n - 1;
  entries_.resize(n * kWays);
  std::uint8_t k[16] = {};
  // Without kernel randomness the slots are merely predictable; hits still need the
  // whole token to match.
  (void)util::RandomBytes(k);
  std::memcpy(&k0_, k, 8);
  std::memcpy(&k1_, k + 8, 8);
}

std::size_t VerifiedTokenCache::SetOf(std::string_view token) const {
  return static_cast<std::size_t>(util::SipHash24(token, k0_, k1_)) & set_mask_;
}

void VerifiedTokenCache::UseKey(std::span<const std::uint8_t> key) {
  if (key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0) return;
  for (auto& e : entries_) {
    // clear() alone would leave the token's bytes in the string's buffer.
    OPENSSL_cleanse(e.token.data(), e.token.size());
    e.token.clear();
    e.used = false;
  }
  key_.assign(key.begin(), key.end());
}

bool VerifiedTokenCache::Contains(std::string_view token, std::span<const std::uint8_t> key, std::int64_t now_s) {
  const std::size_t base = SetOf(token) * kWays;
  std::lock_guard<std::mutex> lk(mu_);
  UseKey(key);
  Entry* hit = nullptr;
  for (std::size_t w = 0; w < kWays; ++w) {
    Entry& e = entries_[base + w];
    bool same = e.used && e.token.size() == token.size() &&
                CRYPTO_memcmp(e.token.data(), token.data(), token.size()) == 0;
    // No break here, so the loop compares every way even after a match.
    if (same) hit = &e;
  }
  if (!hit) return false;
  if (now_s > hit->last_s) {
    hit->used = false;
    return false;
  }
  return true;
}

void VerifiedTokenCache::Insert(std::string_view token, std::span<const std::uint8_t> key, std::int64_t last_s) {
  const std::size_t base = SetOf(token) * kWays;
  std::lock_guard<std::mutex> lk(mu_);
  UseKey(key);
  Entry* slot = nullptr;
  for (std::size_t w = 0; w < kWays; ++w) {
    Entry& e = entries_[base + w];
    if (e.used && e.token.size() == token.size() &&
        CRYPTO_memcmp(e.token.data(), token.data(), token.size()) == 0) {
      slot = &e;
      break;
    }
    if (!e.used) {
      // A free way beats a used one, but the search goes on because the same token may sit in a
      // later way, and stopping would store it twice.
      if (!slot || slot->used) slot = &e;
    } else if (!slot || (slot->used && e.last_s < slot->last_s)) {
      slot = &e;
    }
  }
  slot->token.assign(token);
  slot->last_s = last_s;
  slot->used = true;
}

std::size_t VerifiedTokenCache::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.used ? 1 : 0;
  return n;
}

}  // namespace vantle::api::middleware
