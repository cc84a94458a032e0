/*
 * Keeps peers' addresses in memory, each with a TTL and an expiry, along with the signed record
 * last accepted for a peer. Public calls take the book's lock and hand over to Impl's helpers,
 * which keep the address tables and two kinds of expiry heap in step. Entries with a TTL below
 * TTLConnected sit in both the book's heap and their peer's; connected entries sit in neither, so
 * limits and collection pass them by. Expired entries stay until a collection runs, so Addrs and
 * GetPeerRecord check the clock themselves. A record lasts only while its peer has an address
 * table.
 */
#include "p2pstack/p2p/host/peerstore/addr_book.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "util/executor.h"
#include "util/log_sink.h"
#include "p2pstack/core/peer/peer_record.h"
#include "p2pstack/p2p/host/peerstore/addr_stream.h"

namespace p2p::peerstore {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::LogField;
using vantle::util::LogLevel;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;

namespace {

const vantle::util::Logger& AddrLog() {
  // Allocated once and never freed, so the logger remains usable while other static objects are
  // destroyed at exit.
  static const vantle::util::Logger* log = new vantle::util::Logger("peerstore");
  return *log;
}

// A threshold, not an equality: TTLs above TTLConnected count as connected too.
bool TTLIsConnected(Duration ttl) { return ttl >= TTLConnected; }

// now + ttl without wrapping: saturates at the ends of the clock's range.
MonoTime ExpiryAt(MonoTime now, Duration ttl) {
  const int64_t n = now.time_since_epoch().count();
  const int64_t d = ttl.count();
  // The test is arranged so that it cannot overflow itself. With d = INT64_MAX and n = 5,
  // INT64_MAX - d is 0, 5 exceeds it, and the result is the latest time.
  if (d > 0 && n > INT64_MAX - d) return MonoTime::max();
  if (d < 0 && n < INT64_MIN - d) return MonoTime::min();
  return MonoTime(Duration(n + d));
}

struct PeerAddrs;

// One stored address. Elements of a set: the key (Addr) is immutable, the rest is
// changed in place, hence mutable.
struct ExpiringAddr {
  multiaddr::Multiaddr Addr;
  mutable Duration TTL{};
  mutable MonoTime Expiry{};
  // Points at the owning table. It stays valid as other peers come and go, because unordered_map
  // does not move its elements when it rehashes.
  PeerAddrs* Peer = nullptr;
  // Positions in the book's expiry heap and in the peer's own; -1 when not in it.
  mutable int32_t heapIndex = -1;
  // Both indices are set and cleared together, which is why other code tests heapIndex alone.
  mutable int32_t peerHeapIndex = -1;

  std::string_view Key() const { return AsString(Addr.bytes()); }
};

// Hashes an entry exactly like its key's bytes. Together with is_transparent here and in
// AddrKeyEq, this lets find take a string_view without building an ExpiringAddr.
struct AddrKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  size_t operator()(const ExpiringAddr& e) const { return (*this)(e.Key()); }
};
struct AddrKeyEq {
  using is_transparent = void;
  static std::string_view K(std::string_view k) { return k; }
  static std::string_view K(const ExpiringAddr& e) { return e.Key(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return K(a) == K(b); }
};

// A min-heap on Expiry over entries that record their position in it: in the book's
// heap (heapIndex) or in their peer's (peerHeapIndex).
template <bool PerPeer>
class ExpiryHeap {
 public:
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // The heap must not be empty; callers test empty() first.
  const ExpiringAddr* top() const { return v_.front(); }

  void Push(const ExpiringAddr* e) {
    Idx(e) = static_cast<int32_t>(v_.size());
    v_.push_back(e);
    Up(v_.size() - 1);
  }
  // The entry must be in this heap, since its recorded index is used unchecked. The last element
  // takes its place, which avoids shifting the rest.
  void Remove(const ExpiringAddr* e) {
    const size_t i = static_cast<size_t>(Idx(e));
    const size_t last = v_.size() - 1;
    if (i != last) {
      Swap(i, last);
      v_.pop_back();
      // The element moved into slot i may come from another branch, so it can be smaller than its
      // new parent as well as larger than its children.
      Fix(i);
    } else {
      v_.pop_back();
    }
    // Set last, because Swap has just written a position into the entry.
    Idx(e) = -1;
  }
  // Must be called after an entry's Expiry is changed in place, before the heap is relied on
  // again.
  void Fix(const ExpiringAddr* e) { Fix(static_cast<size_t>(Idx(e))); }

 private:
  bool Less(size_t i, size_t j) const { return v_[i]->Expiry < v_[j]->Expiry; }
  // Every move goes through here, so the positions recorded in the entries keep matching the
  // vector.
  void Swap(size_t i, size_t j) {
    std::swap(v_[i], v_[j]);
    Idx(v_[i]) = static_cast<int32_t>(i);
    Idx(v_[j]) = static_cast<int32_t>(j);
  }
  void Fix(size_t i) {
    // An element that did not sink may still have to rise; one that sank cannot.
    if (!Down(i)) Up(i);
  }
  void Up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!Less(i, parent)) break;
      Swap(i, parent);
      i = parent;
    }
  }
  bool Down(size_t i0) {
    size_t i = i0;
    const size_t n = v_.size();
    for (;;) {
      size_t l = 2 * i + 1;
      if (l >= n) break;
      size_t m = l;
      // Takes the sooner-expiring child, so that after the swap it is not later than its sibling.
      // Slot 1, for example, has children 3 and 4.
      if (l + 1 < n && Less(l + 1, l)) m = l + 1;
      if (!Less(m, i)) break;
      Swap(i, m);
      i = m;
    }
    return i > i0;
  }
  // Each heap writes its own index field, so one entry can be in the book's heap and its peer's at
  // once.
  static int32_t& Idx(const ExpiringAddr* e) { return PerPeer ? e->peerHeapIndex : e->heapIndex; }
  std::vector<const ExpiringAddr*> v_;
};

// The heap points into addrs, so an entry has to leave the heap before it is erased from the set.
struct PeerAddrs {
  peer::ID id;
  std::unordered_set<ExpiringAddr, AddrKeyHash, AddrKeyEq> addrs;
  ExpiryHeap<true> unconnected;
};

struct PeerRecordState {
  record::EnvelopePtr Envelope;
  uint64_t Seq = 0;
};

// Lets a posted collection and Close meet safely: the gate outlives the book.
struct GcGate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int active = 0;
};

void WarnPeer(std::string message, const peer::ID& p) {
  // Tested first so that the peer ID is not turned into text for a message nobody will see.
  if (!AddrLog().Enabled(LogLevel::Warn)) return;
  const LogField fields[] = {{"peer", p.String()}};
  vantle::util::Log(LogLevel::Warn, AddrLog().subsystem(), message, fields);
}

void DebugEmptyPeer(std::string_view op) {
  AddrLog().Debugf("{}: ignoring the empty peer ID", op);
}

// Which warning texts a caller uses when an address is refused.
enum class SplitStyle { kAdd, kSet };

}  // namespace

struct MemoryAddrBook::Impl {
  explicit Impl(AddrBookConfig c)
      : cfg(std::move(c)),
        timers(cfg.timers ? *cfg.timers : vantle::util::DefaultTimerService()),
        clock(timers.clock()),
        subs(std::make_shared<AddrSubManager>()),
        gate(std::make_shared<GcGate>()) {
    // A cap of 0 would leave no room for the address being added.
    cfg.max_unconnected_addrs_per_peer = std::max<std::size_t>(cfg.max_unconnected_addrs_per_peer, 1);
  }

  // cfg, timers and clock must stay declared in this order: members are initialised in declaration
  // order, and each is built from the one before.
  AddrBookConfig cfg;
  vantle::util::TimerService& timers;
  vantle::util::Clock& clock;

  mutable std::shared_mutex mu;  // guards peers, heap and records
  std::unordered_map<peer::ID, PeerAddrs> peers;
  ExpiryHeap<false> heap;
  std::unordered_map<peer::ID, PeerRecordState> records;

  std::shared_ptr<AddrSubManager> subs;
  std::shared_ptr<GcGate> gate;
  vantle::util::Timer gc_timer;

  // ---- table maintenance (mu held exclusively) ----

  PeerAddrs* Find(const peer::ID& p) {
    auto it = peers.find(p);
    return it == peers.end() ? nullptr : &it->second;
  }
  PeerAddrs& FindOrCreate(const peer::ID& p) {
    auto [it, fresh] = peers.try_emplace(p);
    // The table carries its own copy of the ID so that Delete can get from an entry back to the
    // map.
    if (fresh) it->second.id = p;
    return it->second;
  }

  // The address must not be in the table yet; callers look it up first. For a duplicate, insert
  // would return the existing entry, and it would be pushed onto the heaps a second time. The
  // returned pointer survives rehashing.
  const ExpiringAddr* Insert(PeerAddrs& pa, const multiaddr::Multiaddr& addr, Duration ttl,
                             MonoTime expiry) {
    auto [it, ok] = pa.addrs.insert(ExpiringAddr{addr, ttl, expiry, &pa});
    const ExpiringAddr* e = &*it;
    if (!TTLIsConnected(ttl)) {
      heap.Push(e);
      pa.unconnected.Push(e);
    }
    return e;
  }

  // Brings the heaps in line after TTL or Expiry was changed in place. An entry that became
  // connected leaves both heaps, one that stayed unconnected is repositioned, and one that became
  // unconnected enters both. Connected before and after needs nothing.
  void Update(const ExpiringAddr* e) {
    const bool in_heap = e->heapIndex >= 0;
    const bool connected = TTLIsConnected(e->TTL);
    if (in_heap && connected) {
      heap.Remove(e);
      e->Peer->unconnected.Remove(e);
    } else if (in_heap) {
      heap.Fix(e);
      e->Peer->unconnected.Fix(e);
    } else if (!connected) {
      heap.Push(e);
      e->Peer->unconnected.Push(e);
    }
  }

  // Takes the entry out of the heaps and the peer's table; the table stays even when
  // it is left empty.
  void Unlink(const ExpiringAddr* e) {
    // The heaps hold pointers to the entry, so they let go of it before the set destroys it. The
    // caller's pointer is dangling afterwards.
    PeerAddrs* pa = e->Peer;
    if (e->heapIndex >= 0) {
      heap.Remove(e);
      pa->unconnected.Remove(e);
    }
    pa->addrs.erase(pa->addrs.find(e->Key()));
  }

  // Removes the entry; drops the peer's table when it was its last address. Returns
  // whether the peer is gone.
  bool Delete(const ExpiringAddr* e) {
    // Fetched before Unlink, which destroys the entry.
    PeerAddrs* pa = e->Peer;
    Unlink(e);
    if (!pa->addrs.empty()) return false;
    // Erased through an iterator because pa->id lives inside the element being destroyed. After a
    // true result, pointers to the peer's table are invalid.
    peers.erase(peers.find(pa->id));
    return true;
  }

  // Room for one more unconnected address of this peer: its soonest-expiring one
  // gives way when it is at its cap. The caller adds an address right after, so the
  // peer's table may be left empty for that moment.
  void MakeRoomFor(PeerAddrs& pa) {
    // With a cap of 2 and two unconnected entries, one is removed and the loop ends at 1, leaving
    // a free place. Connected entries are not in this heap, so they neither count nor give way.
    while (!pa.unconnected.empty() && pa.unconnected.size() >= cfg.max_unconnected_addrs_per_peer) {
      Unlink(pa.unconnected.top());
    }
  }

  bool UnconnectedFull() const { return heap.size() >= cfg.max_unconnected_addrs; }

  // Run after operations that may have left the peer without a table, so that no record outlives
  // the peer's last address.
  void MaybeDropRecord(const peer::ID& p) {
    if (peers.find(p) == peers.end()) records.erase(p);
  }

  // The transport part of a given address, or nothing (with the warning) when it is to
  // be skipped.
  std::optional<multiaddr::Multiaddr> Split(const peer::ID& p, const multiaddr::Multiaddr& a,
                                            SplitStyle style) {
    auto [transport, id] = peer::SplitAddr(a);
    if (transport.empty()) {
      WarnPeer(style == SplitStyle::kAdd ? "Was passed nil multiaddr" : "was passed nil multiaddr", p);
      return std::nullopt;
    }
    // An address that ends in the peer's own ID is accepted and stored without it, so both
    // spellings share one entry.
    if (!id.empty() && id != p) {
      if (style == SplitStyle::kAdd) {
        AddrLog().Warnf("Was passed p2p address with a different peerId. found: {}, expected: {}", id, p);
      } else {
        AddrLog().Warnf("was passed p2p address with a different peerId, found: {} wanted: {}", id, p);
      }
      return std::nullopt;
    }
    return std::move(transport);
  }

  // AddAddrs after the lock is taken (also the address step of ConsumePeerRecord).
  void AddAddrsLocked(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs, Duration ttl) {
    // Adding never removes: a zero or negative TTL does nothing here, while SetAddrsLocked treats
    // it as a deletion.
    if (ttl <= Duration::zero()) return;
    // Tested once for the whole call, so one call may carry the count past the limit.
    if (!TTLIsConnected(ttl) && UnconnectedFull()) return;
    const MonoTime expiry = ExpiryAt(clock.Now(), ttl);
    for (const auto& given : addrs) {
      auto addr = Split(p, given, SplitStyle::kAdd);
      if (!addr) continue;
      PeerAddrs& pa = FindOrCreate(p);
      auto it = pa.addrs.find(AsString(addr->bytes()));
      if (it != pa.addrs.end()) {
        bool changed = false;
        // TTL and expiry are raised independently and never lowered. An entry with a TTL of 10
        // minutes added at minute 0, then added again with 5 at minute 8, keeps TTL 10 but now
        // expires at minute 13.
        if (ttl > it->TTL) {
          it->TTL = ttl;
          changed = true;
        }
        if (expiry > it->Expiry) {
          it->Expiry = expiry;
          changed = true;
        }
        if (changed) Update(&*it);
        continue;
      }
      // Done before the insertion, so the new address cannot be the one chosen to give way.
      if (!TTLIsConnected(ttl)) MakeRoomFor(pa);
      Insert(pa, *addr, ttl, expiry);
      // Reached only for new addresses; refreshing a known one sends nothing to subscribers.
      subs->BroadcastAddr(p, *addr);
    }
  }

  void SetAddrsLocked(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs, Duration ttl) {
    const MonoTime expiry = ExpiryAt(clock.Now(), ttl);
    for (const auto& given : addrs) {
      auto addr = Split(p, given, SplitStyle::kSet);
      if (!addr) continue;
      // Looked up afresh for each address, because a Delete in an earlier round may have destroyed
      // the table.
      PeerAddrs* pa = Find(p);
      const ExpiringAddr* e = nullptr;
      if (pa) {
        auto it = pa->addrs.find(AsString(addr->bytes()));
        if (it != pa->addrs.end()) e = &*it;
      }
      if (e) {
        // Only a connected entry turning unconnected adds to the unconnected count, so only that
        // change is held against the limits.
        const bool demoted = TTLIsConnected(e->TTL) && !TTLIsConnected(ttl);
        if (ttl <= Duration::zero() || (demoted && UnconnectedFull())) {
          Delete(e);
          continue;
        }
        // The entry is still connected at this point and thus in no heap, so it cannot evict
        // itself.
        if (demoted) MakeRoomFor(*pa);
        // Overwrites both values, so a set can shorten an entry's life, unlike an add.
        e->TTL = ttl;
        e->Expiry = expiry;
        Update(e);
        subs->BroadcastAddr(p, *addr);
        continue;
      }
      if (ttl <= Duration::zero()) continue;
      // Tested for each address, so a set stops adding as soon as the book reaches its limit.
      if (!TTLIsConnected(ttl) && UnconnectedFull()) continue;
      PeerAddrs& target = FindOrCreate(p);
      if (!TTLIsConnected(ttl)) MakeRoomFor(target);
      Insert(target, *addr, ttl, expiry);
      subs->BroadcastAddr(p, *addr);
    }
  }

  void UpdateAddrsLocked(const peer::ID& p, Duration oldTTL, Duration newTTL) {
    PeerAddrs* pa = Find(p);
    if (!pa) return;
    const MonoTime expiry = ExpiryAt(clock.Now(), newTTL);
    // Collected first because Delete erases from the set, which must not happen while it is being
    // iterated.
    std::vector<const ExpiringAddr*> matching;
    for (const auto& e : pa->addrs) {
      if (e.TTL == oldTTL) matching.push_back(&e);
    }
    const bool demoting = TTLIsConnected(oldTTL) && !TTLIsConnected(newTTL);
    for (const ExpiringAddr* e : matching) {
      // Matching entries all carry oldTTL: when demoting they are connected, so the
      // unconnected entry MakeRoomFor may delete is never one of them.
      if (newTTL == Duration::zero() || (demoting && UnconnectedFull())) {
        // True means the peer's last address went and the table with it, so nothing is left to
        // update.
        if (Delete(e)) return;
        continue;
      }
      if (demoting) MakeRoomFor(*e->Peer);
      e->TTL = newTTL;
      e->Expiry = expiry;
      Update(e);
    }
  }

  void ClearLocked(const peer::ID& p) {
    records.erase(p);
    auto it = peers.find(p);
    if (it == peers.end()) return;
    for (const auto& e : it->second.addrs) {
      // Only the book's heap needs cleaning; the peer's own heap is destroyed together with its
      // table.
      if (e.heapIndex >= 0) heap.Remove(&e);
    }
    peers.erase(it);
  }

  void GCLocked() {
    const MonoTime now = clock.Now();
    // An entry whose expiry equals the current time counts as expired, matching the now < Expiry
    // test used by readers. The heap's top expires soonest, so the loop ends at the first live
    // entry without visiting the rest.
    while (!heap.empty() && !(now < heap.top()->Expiry)) {
      const ExpiringAddr* e = heap.top();
      if (e->Peer->addrs.size() > 1) {
        Unlink(e);
        continue;
      }
      // Copied because Delete destroys the table that holds the ID, and the record still has to be
      // erased by it.
      peer::ID id = e->Peer->id;
      Delete(e);
      records.erase(id);
    }
  }

  Result<bool> Consume(const record::EnvelopePtr& env, Duration ttl);

  void StartGC() {
    std::shared_ptr<vantle::util::JobTarget> target = cfg.target;
    if (!target) target = vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor(), "peerstore gc");
    std::shared_ptr<GcGate> g = gate;
    // A raw pointer suffices: Close, which the book's destructor calls, waits for running
    // collections, and later jobs see the closed gate before touching it.
    Impl* self = this;
    gc_timer = vantle::util::Timer(timers, std::move(target), [g, self] {
      {
        std::lock_guard<std::mutex> lk(g->mu);
        if (g->closed) return;
        ++g->active;
      }
      // Runs without the gate's lock; the active count is what tells Close to wait.
      self->GC();
      std::lock_guard<std::mutex> lk(g->mu);
      --g->active;
      g->cv.notify_all();
    });
    // The first collection comes one full interval after construction.
    gc_timer.ResetPeriodic(clock.Now() + cfg.gc_interval, cfg.gc_interval);
  }

  // Must not be called from the collection job itself, as it would wait for its own active count
  // to drop. A repeated call returns at once.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(gate->mu);
      if (gate->closed) return;
      // Set before the timer is stopped, so a job that is already queued turns back at the gate.
      gate->closed = true;
    }
    gc_timer.Stop();
    std::unique_lock<std::mutex> lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->active == 0; });
  }

  void GC() {
    std::unique_lock lk(mu);
    GCLocked();
  }
};

namespace {

// The envelope's signature over its payload under the peer-record domain.
Status VerifyPeerRecordEnvelope(const record::Envelope& env) {
  // The signed bytes are rebuilt with the peer-record domain, so a signature made for another
  // domain does not match.
  Bytes signed_bytes = record::MakeUnsigned(peer::kPeerRecordEnvelopeDomain, env.PayloadType(), env.RawPayload());
  auto ok = env.PublicKey()->Verify(signed_bytes, env.Signature());
  // Verification that could not be carried out is reported apart from a signature that was checked
  // and found wrong.
  if (!ok) return Errorf("failed to validate envelope: {}", Errorf("failed while verifying signature: {}", ok.error()));
  if (!*ok) return Errorf("failed to validate envelope: {}", record::ErrInvalidSignature);
  return {};
}

}  // namespace

// Everything that needs only the envelope is checked before the lock is taken, so signature work
// does not hold up other callers. The result is true when the record was accepted, false when a
// newer one is already held, and an error when it was refused.
Result<bool> MemoryAddrBook::Impl::Consume(const record::EnvelopePtr& env, Duration ttl) {
  if (!env) return Error::New("unable to process envelope: nil envelope");
  // Only a signature checked here counts: an envelope handed in straight from
  // UnmarshalEnvelope (or verified for another domain) could be a forgery.
  if (Status st = VerifyPeerRecordEnvelope(*env); !st) return st.error();
  auto rec = env->Record();
  if (!rec) return rec.error();
  auto pr = std::dynamic_pointer_cast<const peer::PeerRecord>(*rec);
  if (!pr) return Error::New("unable to process envelope: not a PeerRecord");
  auto id = peer::IDFromPublicKey(*env->PublicKey());
  // A peer can only speak for itself: the ID derived from the signing key has to be the one named
  // in the record.
  if (!id || *id != pr->PeerID) return Error::New("signing key does not match PeerID in PeerRecord");

  std::unique_lock lk(mu);
  auto it = records.find(*id);
  // An equal sequence number passes. With 5 stored, 4 returns false, while 5 replaces the envelope
  // and can extend the addresses' lifetime.
  if (it != records.end() && pr->Seq < it->second.Seq) return false;
  // The limit applies to peers without a record; replacing an existing one works even when the
  // book is full.
  if (it == records.end() && records.size() >= cfg.max_signed_peer_records) {
    return Error::New("too many signed peer records");
  }
  records[*id] = PeerRecordState{env, pr->Seq};
  AddAddrsLocked(*id, pr->Addrs, ttl);
  // The record goes again if no address was stored and the peer had none, for example with a zero
  // TTL. The call still returns true.
  MaybeDropRecord(*id);
  return true;
}

// ---- MemoryAddrBook ----

MemoryAddrBook::MemoryAddrBook(AddrBookConfig cfg) : impl_(std::make_shared<Impl>(std::move(cfg))) {
  impl_->StartGC();
}

MemoryAddrBook::~MemoryAddrBook() { impl_->Close(); }

Status MemoryAddrBook::Close() {
  impl_->Close();
  return {};
}

void MemoryAddrBook::GC() { impl_->GC(); }

std::size_t MemoryAddrBook::NumUnconnectedAddrs() const {
  std::shared_lock lk(impl_->mu);
  return impl_->heap.size();
}

void MemoryAddrBook::AddAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, Duration ttl) {
  AddAddrs(p, std::span<const multiaddr::Multiaddr>(&addr, 1), ttl);
}

void MemoryAddrBook::AddAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs, Duration ttl) {
  if (p.empty()) return DebugEmptyPeer("AddAddrs");
  std::unique_lock lk(impl_->mu);
  impl_->AddAddrsLocked(p, addrs, ttl);
  impl_->MaybeDropRecord(p);
}

void MemoryAddrBook::SetAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, Duration ttl) {
  SetAddrs(p, std::span<const multiaddr::Multiaddr>(&addr, 1), ttl);
}

void MemoryAddrBook::SetAddrs(const peer::ID& p, std::span<const multiaddr::Multiaddr> addrs, Duration ttl) {
  if (p.empty()) return DebugEmptyPeer("SetAddrs");
  std::unique_lock lk(impl_->mu);
  impl_->SetAddrsLocked(p, addrs, ttl);
  impl_->MaybeDropRecord(p);
}

void MemoryAddrBook::UpdateAddrs(const peer::ID& p, Duration oldTTL, Duration newTTL) {
  if (p.empty()) return DebugEmptyPeer("UpdateAddrs");
  std::unique_lock lk(impl_->mu);
  impl_->UpdateAddrsLocked(p, oldTTL, newTTL);
  impl_->MaybeDropRecord(p);
}

std::vector<multiaddr::Multiaddr> MemoryAddrBook::Addrs(const peer::ID& p) {
  std::vector<multiaddr::Multiaddr> out;
  std::shared_lock lk(impl_->mu);
  auto it = impl_->peers.find(p);
  if (it == impl_->peers.end()) return out;
  const MonoTime now = impl_->clock.Now();
  out.reserve(it->second.addrs.size());
  for (const auto& e : it->second.addrs) {
    // Skips entries that have expired but have not been collected yet.
    if (now < e.Expiry) out.push_back(e.Addr);
  }
  return out;
}

void MemoryAddrBook::ClearAddrs(const peer::ID& p) {
  if (p.empty()) return DebugEmptyPeer("ClearAddrs");
  std::unique_lock lk(impl_->mu);
  impl_->ClearLocked(p);
}

std::vector<peer::ID> MemoryAddrBook::PeersWithAddrs() {
  std::shared_lock lk(impl_->mu);
  std::vector<peer::ID> out;
  out.reserve(impl_->peers.size());
  // The clock is not consulted, so a peer whose addresses have all expired is listed until the
  // next collection.
  for (const auto& [id, pa] : impl_->peers) out.push_back(id);
  return out;
}

Result<bool> MemoryAddrBook::ConsumePeerRecord(const record::EnvelopePtr& envelope, Duration ttl) {
  return impl_->Consume(envelope, ttl);
}

record::EnvelopePtr MemoryAddrBook::GetPeerRecord(const peer::ID& p) {
  std::shared_lock lk(impl_->mu);
  auto it = impl_->peers.find(p);
  if (it == impl_->peers.end()) return nullptr;
  const MonoTime now = impl_->clock.Now();
  // One unexpired address is enough, whether or not it came from the record.
  const bool valid = std::any_of(it->second.addrs.begin(), it->second.addrs.end(),
                                 [&](const ExpiringAddr& e) { return now < e.Expiry; });
  if (!valid) return nullptr;
  auto rec = impl_->records.find(p);
  return rec == impl_->records.end() ? nullptr : rec->second.Envelope;
}

std::shared_ptr<AddrChan> MemoryAddrBook::AddrStream(const vantle::util::ContextPtr& ctx, const peer::ID& p) {
  if (p.empty()) {
    DebugEmptyPeer("AddrStream");
    // The caller gets an already closed channel instead of null, so a reading loop ends without a
    // special case.
    auto closed = std::make_shared<AddrChan>();
    closed->Close();
    return closed;
  }
  std::vector<multiaddr::Multiaddr> initial;
  std::shared_ptr<AddrSubManager::Sub> sub;
  {
    // The snapshot and the registration happen under the book's lock, which every
    // broadcast holds exclusively: no address falls between the two.
    std::shared_lock lk(impl_->mu);
    if (auto it = impl_->peers.find(p); it != impl_->peers.end()) {
      initial.reserve(it->second.addrs.size());
      for (const auto& e : it->second.addrs) initial.push_back(e.Addr);
    }
    SortAddrList(initial);
    sub = impl_->subs->Subscribe(p, std::move(initial), impl_->cfg.max_unconnected_addrs_per_peer);
  }
  // Called after the book's lock is released; it ties the subscription's end to the caller's
  // context.
  AddrSubManager::EndWithContext(impl_->subs, sub, ctx, p);
  return sub->ch;
}

// ---- construction and options ----

std::shared_ptr<MemoryAddrBook> NewAddrBook(std::vector<AddrBookOption> opts) {
  AddrBookConfig cfg;
  // Options run in order, so a later one overrides an earlier one for the same setting; empty
  // functions are skipped.
  for (auto& o : opts) {
    if (o) o(cfg);
  }
  return std::make_shared<MemoryAddrBook>(std::move(cfg));
}

AddrBookOption WithTimerService(vantle::util::TimerService& timers) {
  // Only the address is stored, and the book keeps using it for its clock and timer, so the
  // service must outlive the book.
  return [t = &timers](AddrBookConfig& c) { c.timers = t; };
}
// The target runs the periodic collection; without one, the book creates a serial queue on the
// default executor.
AddrBookOption WithJobTarget(std::shared_ptr<vantle::util::JobTarget> target) {
  return [target](AddrBookConfig& c) { c.target = target; };
}
AddrBookOption WithMaxAddresses(std::size_t n) {
  // With 0, no new unconnected address is accepted; connected ones still are.
  return [n](AddrBookConfig& c) { c.max_unconnected_addrs = n; };
}
AddrBookOption WithMaxAddressesPerPeer(std::size_t n) {
  // 0 is raised to 1 when the book is built.
  return [n](AddrBookConfig& c) { c.max_unconnected_addrs_per_peer = n; };
}
AddrBookOption WithMaxSignedPeerRecords(std::size_t n) {
  return [n](AddrBookConfig& c) { c.max_signed_peer_records = n; };
}
AddrBookOption WithGCInterval(Duration d) {
  // Used both as the delay before the first collection and as the period between later ones.
  return [d](AddrBookConfig& c) { c.gc_interval = d; };
}

}  // namespace p2p::peerstore
