// Keys, the XOR metric and the k-bucket table.
#include <openssl/sha.h>

#include <algorithm>
#include <bit>

#include "p2pstack/p2p/protocol/kad/kad.h"

namespace p2p::kad {

// Hashes identifiers to 32-byte keys and files peers by how many leading bits their key shares
// with the own key. Add, Remove and Contains derive the bucket in the same way, so they agree on
// where a peer belongs. NearestPeers scans every bucket instead, because distance to an arbitrary
// target does not follow bucket order.
Key KeyOf(std::span<const uint8_t> bytes) {
  Key k{};
  SHA256(bytes.data(), bytes.size(), k.data());
  return k;
}

Key KeyOf(const peer::ID& id) { return KeyOf(id.bytes()); }

Key Distance(const Key& a, const Key& b) {
  Key d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

int CommonPrefixLen(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const uint8_t x = a[i] ^ b[i];
    // The first differing byte decides: at i = 2 with x = 0x10 the result is 16 + 3 = 19.
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

// selfKey_ is computed from the member, since the parameter has been moved from; this needs self_
// to be declared before selfKey_.
RoutingTable::RoutingTable(peer::ID self, size_t bucketSize)
    : self_(std::move(self)), selfKey_(KeyOf(self_)), bucketSize_(bucketSize) {}

bool RoutingTable::Add(const peer::ID& p) {
  if (p == self_ || p.empty()) return false;
  const Key k = KeyOf(p);
  // The index runs from 0 to 256, which is why there are 257 buckets.
  auto& b = buckets_[CommonPrefixLen(selfKey_, k)];
  for (const auto& e : b) {
    if (e.id == p) return false;
  }
  if (b.size() >= bucketSize_) return false;
  b.push_back({p, k});
  return true;
}

bool RoutingTable::Remove(const peer::ID& p) {
  auto& b = buckets_[CommonPrefixLen(selfKey_, KeyOf(p))];
  auto it = std::find_if(b.begin(), b.end(), [&](const Entry& e) { return e.id == p; });
  if (it == b.end()) return false;
  b.erase(it);
  return true;
}

bool RoutingTable::Contains(const peer::ID& p) const {
  const auto& b = buckets_[CommonPrefixLen(selfKey_, KeyOf(p))];
  return std::any_of(b.begin(), b.end(), [&](const Entry& e) { return e.id == p; });
}

std::vector<peer::ID> RoutingTable::NearestPeers(const Key& target, size_t count) const {
  // Holds pointers to the stored identifiers, valid because nothing changes the buckets during the
  // call; only the chosen ones are copied.
  std::vector<std::pair<Key, const peer::ID*>> all;
  for (const auto& b : buckets_) {
    for (const auto& e : b) all.emplace_back(Distance(e.key, target), &e.id);
  }
  const size_t n = std::min(count, all.size());
  // Keys compare byte by byte from the first, so distances order as big-endian numbers. Only the
  // first n places are sorted.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<peer::ID> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
  return out;
}

std::vector<peer::ID> RoutingTable::ListPeers() const {
  std::vector<peer::ID> out;
  for (const auto& b : buckets_) {
    for (const auto& e : b) out.push_back(e.id);
  }
  return out;
}

size_t RoutingTable::Size() const {
  size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

std::vector<int> RoutingTable::NonEmptyBuckets() const {
  std::vector<int> out;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (!buckets_[i].empty()) out.push_back(static_cast<int>(i));
  }
  return out;
}

}  // namespace p2p::kad
