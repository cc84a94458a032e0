#include "p2pstack/p2p/host/resource-manager/stats_cells.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace p2p::rcmgr::stats {

namespace {

constexpr double kCountBounds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 32, 64, 128, 256};
constexpr double kMemoryBounds[] = {1024,      4096,      32768,      1048576,      33554432,
                                    268435456, 536870912, 1073741824, 2147483648.0, 4294967296.0};
constexpr size_t kMaxBuckets = std::size(kCountBounds) + 1;

constexpr size_t at(Hist h) { return static_cast<size_t>(h); }

// One thread's observations. Only its thread writes it (load and store, no
// read-modify-write); collections read it.
struct shard {
  std::atomic<uint64_t> counts[kHists][kMaxBuckets];
  std::atomic<double> sums[kHists];
};

void bump(std::atomic<uint64_t>& c, uint64_t n) { c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
void bump(std::atomic<double>& c, double v) { c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed); }

// Every thread's shard while it runs; a thread that ends folds its counts into
// `retired`, so the memory kept is one shard per running thread.
class shardSet {
 public:
  shard* join() {
    auto* s = new shard();  // zeroed
    std::lock_guard lk(mu_);
    live_.push_back(s);
    return s;
  }
  void leave(shard* s) {
    std::lock_guard lk(mu_);
    for (size_t h = 0; h < kHists; ++h) {
      for (size_t b = 0; b < kMaxBuckets; ++b) bump(retired_.counts[h][b], s->counts[h][b].load(std::memory_order_relaxed));
      bump(retired_.sums[h], s->sums[h].load(std::memory_order_relaxed));
    }
    std::erase(live_, s);
    delete s;
  }
  // An observation of a thread whose shard has already gone (it reports while its
  // thread-local objects are being destroyed).
  void addRetired(Hist h, size_t bucket, double v) {
    std::lock_guard lk(mu_);
    bump(retired_.counts[at(h)][bucket], 1);
    bump(retired_.sums[at(h)], v);
  }
  histReading read(Hist h) {
    histReading r;
    r.counts.assign(Bounds(h).size() + 1, 0);
    std::lock_guard lk(mu_);
    auto add = [&](const shard& s) {
      for (size_t b = 0; b < r.counts.size(); ++b) r.counts[b] += s.counts[at(h)][b].load(std::memory_order_relaxed);
      r.sum += s.sums[at(h)].load(std::memory_order_relaxed);
    };
    add(retired_);
    for (const shard* s : live_) add(*s);
    return r;
  }

 private:
  std::mutex mu_;
  std::vector<shard*> live_;  // guarded by mu_
  shard retired_;             // written under mu_
};

shardSet& allShards() {
  static auto* s = new shardSet();  // never destroyed, like the cells
  return *s;
}

// The calling thread's shard. The pointer is what an observation reads (a plain
// thread-local, no initialisation guard); `owner` is touched only when the shard is
// made, which arranges for it to be folded in when the thread ends.
thread_local shard* myShard = nullptr;
thread_local bool shardGone = false;

struct shardOwner {
  bool armed = false;
  ~shardOwner() {
    if (myShard) allShards().leave(myShard);
    myShard = nullptr;
    shardGone = true;
  }
};
thread_local shardOwner owner;

[[gnu::noinline]] shard* joinShard() {
  owner.armed = true;  // constructs it on this thread, so that its destructor runs
  myShard = allShards().join();
  return myShard;
}

}  // namespace

std::span<const double> Bounds(Hist h) {
  if (h >= Hist::PeerMemory) return kMemoryBounds;
  return kCountBounds;
}

void Observe(Hist h, int64_t v) {
  const auto bounds = Bounds(h);
  const auto x = static_cast<double>(v);
  size_t b = 0;
  while (b < bounds.size() && bounds[b] < x) ++b;
  shard* s = myShard;
  if (!s) [[unlikely]] {
    if (shardGone) {
      allShards().addRetired(h, b, x);
      return;
    }
    s = joinShard();
  }
  bump(s->counts[at(h)][b], 1);
  bump(s->sums[at(h)], x);
}

namespace {
// kMemoryBounds as integers: a memory value is compared without a conversion.
constexpr int64_t kMemoryBoundsInt[] = {1024,      4096,      32768,      1048576,    33554432,
                                        268435456, 536870912, 1073741824, 2147483648, 4294967296};
static_assert(std::size(kMemoryBoundsInt) == std::size(kMemoryBounds));

[[gnu::always_inline]] inline size_t memoryBucket(int64_t v) {
  size_t b = 0;
  while (b < std::size(kMemoryBoundsInt) && kMemoryBoundsInt[b] < v) ++b;
  return b;
}
}  // namespace

template <bool Peer>
void ObserveMemoryChange(int64_t before, int64_t now) {
  if (before == now) return;
  constexpr Hist previous = Peer ? Hist::PreviousPeerMemory : Hist::PreviousConnMemory;
  constexpr Hist current = Peer ? Hist::PeerMemory : Hist::ConnMemory;
  shard* s = myShard;
  if (!s) [[unlikely]] {
    if (before != 0) Observe(previous, before);
    if (now != 0) Observe(current, now);
    return;
  }
  if (before != 0) {
    bump(s->counts[at(previous)][memoryBucket(before)], 1);
    bump(s->sums[at(previous)], static_cast<double>(before));
  }
  if (now != 0) {
    bump(s->counts[at(current)][memoryBucket(now)], 1);
    bump(s->sums[at(current)], static_cast<double>(now));
  }
}
template void ObserveMemoryChange<true>(int64_t, int64_t);
template void ObserveMemoryChange<false>(int64_t, int64_t);

histReading Read(Hist h) { return allShards().read(h); }

// ---- labelled children ------------------------------------------------------------

namespace {

struct entry {
  std::vector<std::string> values;
  gaugeCell cell;
};

// The key of a label set: each value closed by a unit separator. Built in `buf` when
// it fits, so that finding a known child allocates nothing.
std::string_view keyOf(std::initializer_list<std::string_view> values, std::array<char, 256>& buf,
                       std::string& spill) {
  size_t n = 0;
  for (auto v : values) n += v.size() + 1;
  char* out = buf.data();
  if (n > buf.size()) {
    spill.resize(n);
    out = spill.data();
  }
  char* p = out;
  for (auto v : values) {
    std::memcpy(p, v.data(), v.size());
    p += v.size();
    *p++ = '\x1f';
  }
  return {out, n};
}

}  // namespace

struct labelledCells::table {
  mutable std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<entry>, std::less<>> byKey;  // guarded by mu
};

labelledCells::labelledCells() : t_(std::make_unique<table>()) {}
labelledCells::~labelledCells() = default;

gaugeCell& labelledCells::Get(std::initializer_list<std::string_view> values) {
  std::array<char, 256> buf;
  std::string spill;
  const auto key = keyOf(values, buf, spill);
  {
    std::shared_lock lk(t_->mu);
    if (auto it = t_->byKey.find(key); it != t_->byKey.end()) return it->second->cell;
  }
  std::unique_lock lk(t_->mu);
  auto& e = t_->byKey[std::string(key)];
  if (!e) {
    e = std::make_unique<entry>();
    e->values.assign(values.begin(), values.end());
  }
  return e->cell;
}

std::vector<labelledCells::Child> labelledCells::Children() const {
  std::vector<Child> out;
  std::shared_lock lk(t_->mu);
  out.reserve(t_->byKey.size());
  for (const auto& [key, e] : t_->byKey) {
    if (e->cell.Shown()) out.push_back({e->values, &e->cell});
  }
  return out;
}

// ---- gauges that follow a counter ---------------------------------------------------

namespace {
// Guards every gauge's source: a collection reads through it while its scope may be
// letting it go.
std::mutex& trackMu() {
  static auto* m = new std::mutex;  // never destroyed, like the cells
  return *m;
}
int64_t readCounter(const std::atomic<int64_t>* c) { return std::max<int64_t>(0, c->load(std::memory_order_relaxed)); }
}  // namespace

void gaugeCell::follow(const std::atomic<int64_t>* counter) {
  source_.store(counter, std::memory_order_release);
  if (!shown_.load(std::memory_order_relaxed)) shown_.store(true, std::memory_order_relaxed);
}

void gaugeCell::Untrack(const std::atomic<int64_t>* counter) {
  std::lock_guard lk(trackMu());
  // Only this counter's own scope could make it the source again, and it is going.
  const std::atomic<int64_t>* expected = counter;
  if (source_.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed)) {
    value_.store(readCounter(counter), std::memory_order_relaxed);
  }
}

int64_t gaugeCell::Value() const {
  if (!source_.load(std::memory_order_relaxed)) return value_.load(std::memory_order_relaxed);
  std::lock_guard lk(trackMu());
  const auto* c = source_.load(std::memory_order_acquire);
  return c ? readCounter(c) : value_.load(std::memory_order_relaxed);
}

cells& Cells() {
  static auto* c = new cells;
  return *c;
}

}  // namespace p2p::rcmgr::stats
