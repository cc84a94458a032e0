#include "api/middleware/token_cache.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>

#include "util/random.h"

namespace vantle::api::middleware {
namespace {

std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Absorb(std::uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

std::uint64_t LoadLE(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t SipHash24(std::string_view in, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  for (; i + 8 <= n; i += 8) s.Absorb(LoadLE(p + i, 8));
  s.Absorb(LoadLE(p + i, n - i) | (static_cast<std::uint64_t>(n & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

VerifiedTokenCache::VerifiedTokenCache(std::size_t sets) {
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
  return static_cast<std::size_t>(SipHash24(token, k0_, k1_)) & set_mask_;
}

void VerifiedTokenCache::UseKey(std::span<const std::uint8_t> key) {
  if (key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0) return;
  for (auto& e : entries_) {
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
