/*
 * Remembers recently seen flows in a bounded, sharded hash table, and fragment decisions in a
 * separate ring with its own mutex. A direction and tuple are packed into two key words and hashed
 * with the object's seed; the hash picks a shard and then a starting slot, from which probing is
 * linear. Touch and repeat calls of Remember need only a shared lock, because they change nothing
 * but atomics. Adding, evicting and sweeping move slots and therefore need the shard's exclusive
 * lock.
 */
#include "internal/dataPlane/service/flow_table.h"

#include <algorithm>
#include <bit>
#include <chrono>

namespace vantle::dataplane::service::detail {

namespace {

constexpr size_t kMinSlots = 8;
// Load factor at most 1/2, so a probe always meets an empty slot soon.
constexpr size_t kMaxSlots = kFlowsPerShard * 2;
static_assert((kMaxSlots & (kMaxSlots - 1)) == 0, "slot count must be a power of two");
static_assert((kFlowShards & (kFlowShards - 1)) == 0, "shard count must be a power of two");

int64_t Nanos(util::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr int64_t NanosOf(std::chrono::nanoseconds d) { return d.count(); }

// Key words: addresses in `a`; ports, protocol, direction and a set bit in `b`, so
// that b == 0 marks an empty slot.
uint64_t KeyA(const Tuple& t) { return uint64_t(t.src) << 32 | t.dst; }
// Source port sits in bits 48-63, destination port in 32-47 and protocol from bit 8, where
// TimeoutOf reads it back; a layout change must update both.
uint64_t KeyB(Direction dir, const Tuple& t) {
  return uint64_t(t.sport) << 48 | uint64_t(t.dport) << 32 | uint64_t(t.proto) << 8 |
         uint64_t(dir) << 1 | 1;
}

int64_t TimeoutOf(uint64_t b) {
  switch (uint8_t(b >> 8)) {
    case kProtoTCP: return NanosOf(kTCPFlowTimeout);
    case kProtoUDP: return NanosOf(kUDPFlowTimeout);
    // Every protocol other than TCP and UDP gets the ICMP time-out.
    default: return NanosOf(kICMPFlowTimeout);
  }
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The seed decides each entry's home slot, so one table must be used with the same seed
// throughout, or Find and Erase would probe from the wrong place.
uint64_t Hash(uint64_t seed, uint64_t a, uint64_t b) { return Mix(a ^ Mix(b ^ seed)); }

// With 16 shards the shift is 60, so the top four bits choose the shard while slots use the low
// bits; flows sharing a shard still spread over its slots.
constexpr int kShardShift = 64 - std::countr_zero(kFlowShards);

}  // namespace

struct PeerFlows::Slot {
  uint64_t a = 0;
  uint64_t b = 0;  // 0: empty
  std::atomic<int64_t> last_seen{0};
  std::atomic<bool> referenced{false};
};

// Key words are written only under the exclusive lock; readers under the shared lock
// read them plainly and touch only the two atomics.
struct PeerFlows::Shard {
  mutable std::shared_mutex mu;
  std::unique_ptr<Slot[]> slots;
  size_t cap = 0;  // slots, a power of two, 0 before the first flow
  size_t count = 0;
  size_t hand = 0;
  int64_t last_sweep = 0;

  // Ends only at a match or an empty slot, so the table must never be full. The index is valid
  // only while the lock is held, since Erase and Rehash move entries.
  long Find(uint64_t h, uint64_t a, uint64_t b) const {
    if (cap == 0) return -1;
    size_t mask = cap - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.b == 0) return -1;
      if (s.a == a && s.b == b) return long(i);
    }
  }

  static bool Expired(const Slot& s, int64_t now) {
    return now - s.last_seen.load(std::memory_order_relaxed) > TimeoutOf(s.b);
  }

  static void Refresh(Slot& s, int64_t now) {
    int64_t seen = s.last_seen.load(std::memory_order_relaxed);
    if (now - seen >= NanosOf(kFlowTouchGranularity) || now < seen) {
      s.last_seen.store(now, std::memory_order_relaxed);
    }
    // Reads before writing, so repeated hits on a busy flow do not keep dirtying a cache line
    // shared by readers.
    if (!s.referenced.load(std::memory_order_relaxed)) {
      s.referenced.store(true, std::memory_order_relaxed);
    }
  }

  // Expects a key that is not present and a free slot. It leaves count alone because Rehash also
  // uses it for entries already counted.
  void Place(uint64_t seed, uint64_t a, uint64_t b, int64_t seen, bool referenced) {
    size_t mask = cap - 1;
    size_t i = Hash(seed, a, b) & mask;
    while (slots[i].b != 0) i = (i + 1) & mask;
    slots[i].a = a;
    slots[i].b = b;
    slots[i].last_seen.store(seen, std::memory_order_relaxed);
    slots[i].referenced.store(referenced, std::memory_order_relaxed);
  }

  void Rehash(uint64_t seed, size_t new_cap) {
    auto old = std::move(slots);
    size_t old_cap = cap;
    cap = new_cap;
    slots = new_cap ? std::make_unique<Slot[]>(new_cap) : nullptr;
    hand = 0;
    for (size_t i = 0; i < old_cap; ++i) {
      const Slot& s = old[i];
      if (s.b == 0) continue;
      Place(seed, s.a, s.b, s.last_seen.load(std::memory_order_relaxed),
            s.referenced.load(std::memory_order_relaxed));
    }
  }

  // Removes slot i and shifts later members of its probe chain back (no tombstones).
  void Erase(uint64_t seed, size_t i) {
    size_t mask = cap - 1;
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      Slot& s = slots[j];
      if (s.b == 0) break;
      // With 8 slots and the hole at 7, an entry at 0 whose home is 7 moves back, while one whose
      // home is 0 stays, since its probe never crosses the hole.
      size_t home = Hash(seed, s.a, s.b) & mask;
      // Moves s into the hole unless its home lies cyclically in (i, j].
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots[i].a = s.a;
      slots[i].b = s.b;
      slots[i].last_seen.store(s.last_seen.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
      slots[i].referenced.store(s.referenced.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
      i = j;
    }
    slots[i].a = 0;
    slots[i].b = 0;
    --count;
  }

  // Clock eviction: the first slot not used since the hand last passed (or expired).
  void EvictOne(uint64_t seed, int64_t now) {
    size_t mask = cap - 1;
    // One full turn may only clear referenced bits; the next then finds a clear one, as the
    // exclusive lock keeps hits from setting them again.
    for (size_t n = 0; n < 2 * cap + 1; ++n) {
      size_t i = hand++ & mask;
      Slot& s = slots[i];
      if (s.b == 0) continue;
      if (Expired(s, now) || !s.referenced.load(std::memory_order_relaxed)) {
        Erase(seed, i);
        return;
      }
      s.referenced.store(false, std::memory_order_relaxed);
    }
  }

  size_t SweepLocked(uint64_t seed, int64_t now) {
    last_sweep = now;
    size_t removed = 0;
    for (size_t i = 0; i < cap; ++i) {
      // Repeats on the same index because Erase may have shifted another expired entry into it.
      while (slots[i].b != 0 && Expired(slots[i], now)) {
        Erase(seed, i);
        ++removed;
      }
    }
    if (count == 0) {
      Rehash(seed, 0);
    } else if (cap > kMinSlots && count * 8 < cap) {
      // With 512 slots and 63 flows, 504 < 512 shrinks the table to bit_ceil(126) = 128, which
      // still keeps it at most half full.
      Rehash(seed, std::max(kMinSlots, std::bit_ceil(count * 2)));
    }
    return removed;
  }

  void Insert(uint64_t seed, uint64_t a, uint64_t b, int64_t now) {
    // Evicting first caps count at 255 before the insert, so 256 flows fit in 512 slots at half
    // load. Growth works alike: a fifth flow in 8 slots gives 10 > 8 and doubles them.
    if (count >= kFlowsPerShard) EvictOne(seed, now);
    if (cap == 0) {
      Rehash(seed, kMinSlots);
    } else if ((count + 1) * 2 > cap && cap < kMaxSlots) {
      Rehash(seed, cap * 2);
    }
    Place(seed, a, b, now, false);
    ++count;
  }
};

PeerFlows::PeerFlows(uint64_t seed) : seed_(seed), shards_(std::make_unique<Shard[]>(kFlowShards)) {}
PeerFlows::~PeerFlows() = default;

bool PeerFlows::Touch(Direction dir, const Tuple& t, util::MonoTime now) {
  uint64_t a = KeyA(t), b = KeyB(dir, t), h = Hash(seed_, a, b);
  Shard& sh = shards_[h >> kShardShift];
  int64_t n = Nanos(now);
  std::shared_lock lk(sh.mu);
  long i = sh.Find(h, a, b);
  // An expired flow is reported as unknown but left in place, as removal needs the exclusive lock.
  if (i < 0 || Shard::Expired(sh.slots[i], n)) return false;
  Shard::Refresh(sh.slots[i], n);
  return true;
}

void PeerFlows::Remember(Direction dir, const Tuple& t, util::MonoTime now) {
  uint64_t a = KeyA(t), b = KeyB(dir, t), h = Hash(seed_, a, b);
  Shard& sh = shards_[h >> kShardShift];
  int64_t n = Nanos(now);
  {
    std::shared_lock lk(sh.mu);
    long i = sh.Find(h, a, b);
    if (i >= 0) {
      Shard::Refresh(sh.slots[i], n);
      return;
    }
  }
  std::unique_lock lk(sh.mu);
  // Looks again because another thread may have added the flow between the two locks; inserting
  // blindly would store it twice.
  long i = sh.Find(h, a, b);
  if (i >= 0) {
    Shard::Refresh(sh.slots[i], n);
    return;
  }
  if (sh.cap != 0 && n - sh.last_sweep >= NanosOf(kFlowSweepPeriod)) sh.SweepLocked(seed_, n);
  // Covers both a first flow and a sweep that just emptied the shard: the next sweep is then due a
  // full period from now.
  if (sh.cap == 0) sh.last_sweep = n;
  sh.Insert(seed_, a, b, n);
}

size_t PeerFlows::Sweep(util::MonoTime now) {
  size_t removed = 0;
  int64_t n = Nanos(now);
  for (size_t s = 0; s < kFlowShards; ++s) {
    // Locks one shard at a time, so traffic in the others continues during the sweep.
    Shard& sh = shards_[s];
    std::unique_lock lk(sh.mu);
    if (sh.cap != 0) removed += sh.SweepLocked(seed_, n);
  }
  return removed;
}

size_t PeerFlows::Count() const {
  size_t n = 0;
  for (size_t s = 0; s < kFlowShards; ++s) {
    std::shared_lock lk(shards_[s].mu);
    // Shards are read one after another, so under concurrent changes the sum is not a snapshot of
    // a single moment.
    n += shards_[s].count;
  }
  return n;
}

namespace {
uint64_t FragAddrs(const PacketView& v) { return uint64_t(v.src) << 32 | v.dst; }
uint32_t FragRest(Direction dir, const PacketView& v) {
  return uint32_t(v.ipid) << 16 | uint32_t(v.proto) << 8 | uint32_t(dir) << 1 | 1;
}
}  // namespace

void PeerFlows::RememberFragment(Direction dir, const PacketView& v, util::MonoTime now) {
  uint64_t addrs = FragAddrs(v);
  uint32_t rest = FragRest(dir, v);
  std::lock_guard lk(frag_mu_);
  for (auto& f : frags_) {
    if (f.rest == rest && f.addrs == addrs) {
      // Renewing the existing record keeps at most one per key, which lets FragmentAllowed decide
      // on the first match.
      f.at = now;
      return;
    }
  }
  frags_[frag_next_] = {addrs, rest, now};
  frag_next_ = (frag_next_ + 1) % frags_.size();
}

bool PeerFlows::FragmentAllowed(Direction dir, const PacketView& v, util::MonoTime now) const {
  uint64_t addrs = FragAddrs(v);
  uint32_t rest = FragRest(dir, v);
  std::lock_guard lk(frag_mu_);
  for (const auto& f : frags_) {
    if (f.rest == rest && f.addrs == addrs) return now - f.at <= kFragmentTimeout;
  }
  return false;
}

}  // namespace vantle::dataplane::service::detail
