// A bounded cache of tokens this process has already verified, so that a caller who
// sends the same token on every request pays for its signature and claims check once.
//
// - Keyed by the exact token bytes: a hit needs a stored token of the same length whose
//   bytes compare equal in constant time (every way of the slot's set is compared in
//   full, so the time does not show which stored token came close).
// - The slot comes from SipHash-2-4 under a random key drawn per cache, so a caller
//   cannot aim tokens at the slot of someone else's.
// - Only accepted tokens are stored, with the last second their `exp` allows; a lookup
//   after that second drops the entry and misses. Accepted tokens already passed `nbf`.
// - Bounded: a fixed number of sets of a few ways; a full set replaces the entry that
//   expires first.
// - Tied to one key: a lookup or insert under another key first empties the cache, so a
//   new per-install key never honours a token checked under the old one.
//
// Thread safety: all methods may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::api::middleware {

class VerifiedTokenCache {
 public:
  static constexpr std::size_t kWays = 4;

  // `sets` is rounded up to a power of two (at least 1); capacity is sets * kWays.
  explicit VerifiedTokenCache(std::size_t sets = 64);
  VerifiedTokenCache(const VerifiedTokenCache&) = delete;
  VerifiedTokenCache& operator=(const VerifiedTokenCache&) = delete;

  // True when `token` was stored under `key` and `now_s` (Unix seconds) is not past the
  // last second it was stored with.
  bool Contains(std::string_view token, std::span<const std::uint8_t> key, std::int64_t now_s);
  // Stores a token verified under `key`, valid through second `last_s`.
  void Insert(std::string_view token, std::span<const std::uint8_t> key, std::int64_t last_s);

  std::size_t Size() const;
  std::size_t Capacity() const { return entries_.size(); }

 private:
  struct Entry {
    std::string token;  // capacity kept when replaced: no allocation once warm
    std::int64_t last_s = 0;
    bool used = false;
  };

  std::size_t SetOf(std::string_view token) const;
  // Empties the cache when `key` is not the one it holds (mu_ held).
  void UseKey(std::span<const std::uint8_t> key);

  std::uint64_t k0_ = 0, k1_ = 0;
  std::size_t set_mask_ = 0;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> key_;
  std::vector<Entry> entries_;
};

}  // namespace vantle::api::middleware
