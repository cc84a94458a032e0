// ShardedMap: a concurrent map split into shards, each behind its own mutex, so that
// threads working on different keys rarely wait for each other. For tables that many
// tasks read and a few write (a plane's link-status and hole-punch stage records).
//
// Range visits a copy of each shard taken under that shard's lock and calls the
// function without any lock held, so the function may use the map itself; it sees
// each entry as it was when its shard was copied. Update runs its function under the
// shard's lock: it must not touch the map.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantle::util {

template <class K, class V, class Hash = std::hash<K>, size_t Shards = 16>
class ShardedMap {
  static_assert(Shards > 0);

 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  void Store(const K& k, V v) {
    auto& s = ShardOf(k);
    std::lock_guard lk(s.mu);
    s.m.insert_or_assign(k, std::move(v));
  }

  std::optional<V> Load(const K& k) const {
    auto& s = ShardOf(k);
    std::lock_guard lk(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }

  // Stores `v` unless the key has a value; returns the value the key has afterwards
  // and whether it was there before.
  std::pair<V, bool> LoadOrStore(const K& k, V v) {
    auto& s = ShardOf(k);
    std::lock_guard lk(s.mu);
    auto [it, fresh] = s.m.try_emplace(k, std::move(v));
    return {it->second, !fresh};
  }

  // Removes the key; its value, if it had one.
  std::optional<V> LoadAndDelete(const K& k) {
    auto& s = ShardOf(k);
    std::lock_guard lk(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.m.erase(it);
    return v;
  }
  void Delete(const K& k) { (void)LoadAndDelete(k); }

  // Changes the value of a present key in place; false when the key is absent.
  bool Update(const K& k, const std::function<void(V&)>& fn) {
    auto& s = ShardOf(k);
    std::lock_guard lk(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return false;
    fn(it->second);
    return true;
  }

  // Calls fn for each entry until it returns false (see the file comment).
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    for (const auto& s : shards_) {
      std::vector<std::pair<K, V>> copy;
      {
        std::lock_guard lk(s.mu);
        copy.assign(s.m.begin(), s.m.end());
      }
      for (const auto& [k, v] : copy) {
        if (!fn(k, v)) return;
      }
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lk(s.mu);
      n += s.m.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, V, Hash> m;  // guarded by mu
  };
  Shard& ShardOf(const K& k) { return shards_[Hash{}(k) % Shards]; }
  const Shard& ShardOf(const K& k) const { return shards_[Hash{}(k) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace vantle::util
