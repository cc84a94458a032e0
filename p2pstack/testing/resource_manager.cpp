/*
 * Hands out connection and stream scopes that keep their counts and memory in plain fields, and
 * refuses the operations whose flag is set. OpenConnection and OpenStream first check for a
 * refusal, then raise a manager-wide total that the scope's Done lowers again. Memory reserved in
 * a span or stream climbs through the parents to the peer's scope; a connection joins that chain
 * only at SetPeer, which carries over what it already holds. Flags, totals and peer scopes sit in
 * one shared state that connection and stream scopes keep alive.
 */
#include "p2pstack/testing/resource_manager.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace p2p::testing {

using network::Direction;
using network::ScopeStat;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace detail {

class FakePeerScope;

// The manager's state. Peer scopes refer to it weakly (it owns them); connection and
// stream scopes hold it.
struct RcmgrShared {
  // Innermost lock: it is taken while a scope's own lock or attach lock is held, so no scope may
  // be locked while holding it.
  std::mutex mu;
  ResourceRefusals refusals;
  int refused = 0;
  // Raised by OpenConnection and lowered only by the scope's Done, so a scope dropped without Done
  // stays counted, which lets a test find the leak.
  int open_conns = 0;
  int open_streams = 0;
  // Filled on first use and never erased, so a peer's numbers can still be read after its last
  // connection ends.
  std::map<peer::ID, std::shared_ptr<FakePeerScope>> peers;

  // The refusal to return when `refuse` (a member of refusals) is set; counts it.
  Error Refuse(bool ResourceRefusals::*refuse) {
    std::lock_guard<std::mutex> lk(mu);
    // The empty Error tests false, which is what lets callers write `if (Error e = Refuse(...))
    // return e;`.
    if (!(refusals.*refuse)) return {};
    ++refused;
    return refusals.error;
  }
  // Takes the owning pointer as an argument because the new peer scope needs a weak reference to
  // it. The body comes after FakePeerScope, whose full type it needs.
  std::shared_ptr<FakePeerScope> Peer(const std::shared_ptr<RcmgrShared>& self, const peer::ID& p);
};

// Memory and counts of one scope, with an optional limit and a parent that every
// reservation also reaches (a connection's or stream's peer, a span's scope). Lock
// order: a scope, then its parent.
class CountingScope : public virtual network::ResourceScope,
                      public std::enable_shared_from_this<CountingScope> {
 public:
  CountingScope(std::weak_ptr<RcmgrShared> shared, std::shared_ptr<CountingScope> parent,
                std::optional<int64_t> limit)
      : shared_(std::move(shared)), parent_(std::move(parent)), limit_(limit) {}

  Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override;

  // Checks run from this scope upwards and the own count is raised last, so a refusal by a parent
  // leaves nothing to undo. Reserving 100 in a span of a stream adds 100 to the span, the stream
  // and the peer; if the peer refuses, all three stay as they were.
  Status ReserveMemory(int64_t size, uint8_t priority) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (done_) return network::ErrScopeClosed;
    if (limit_ && !network::MemoryReservationAllowed(*limit_, stat_.Memory, size, priority)) {
      // A peer scope held by a caller can outlive the shared state; then there is no configured
      // error to return and no total to raise.
      auto s = shared_.lock();
      if (!s) return network::ErrLimitExceeded;
      std::lock_guard<std::mutex> sl(s->mu);
      ++s->refused;
      return s->refusals.error;
    }
    if (parent_) {
      if (auto st = parent_->ReserveMemory(size, priority); !st.ok()) return st;
    }
    stat_.Memory += size;
    return {};
  }

  void ReleaseMemory(int64_t size) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Never releases more than is held, and passes only the clamped amount on: with 100 held, a
    // release of 150 takes 100 here and 100 from the parent. A negative size becomes 0.
    int64_t n = std::clamp<int64_t>(size, 0, stat_.Memory);
    stat_.Memory -= n;
    if (parent_) parent_->ReleaseMemory(n);
  }

  ScopeStat Stat() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return stat_;
  }

  // Adds `delta` to the connection or stream count of `dir`.
  void Count(bool conn, Direction dir, int delta) {
    // Touches this scope only, unlike memory, which climbs; connection and stream scopes therefore
    // count themselves on their peer separately.
    std::lock_guard<std::mutex> lk(mu_);
    bool in = dir == Direction::Inbound;
    (conn ? (in ? stat_.NumConnsInbound : stat_.NumConnsOutbound)
          : (in ? stat_.NumStreamsInbound : stat_.NumStreamsOutbound)) += delta;
  }

 protected:
  // Marks the scope done once and returns its memory to the parent; false when it
  // was done already.
  bool End() {
    std::lock_guard<std::mutex> lk(mu_);
    if (done_) return false;
    done_ = true;
    if (parent_ && stat_.Memory > 0) parent_->ReleaseMemory(stat_.Memory);
    // Zeroing keeps later releases from reaching the parent twice. If a stream ends while its span
    // still holds 60, the peer gets the 60 back now; when the span ends, its release is clamped to
    // 0 here and goes no further.
    stat_.Memory = 0;
    return true;
  }
  bool IsDone() const {
    std::lock_guard<std::mutex> lk(mu_);
    return done_;
  }
  // Moves what the scope holds under a new parent.
  void Reparent(std::shared_ptr<CountingScope> parent) {
    // Holds the lock throughout, so no reservation can slip in between copying the amount and
    // switching parents. A connection that reserved 4096 before SetPeer adds 4096 to the peer
    // here, matching what End later gives back. Nothing is returned to an old parent, since the
    // only caller has none.
    std::lock_guard<std::mutex> lk(mu_);
    if (stat_.Memory > 0) {
      (void)parent->ReserveMemory(stat_.Memory, network::kReservationPriorityAlways);
    }
    parent_ = std::move(parent);
  }

  // Weak because the shared state owns the peer scopes, and a strong pointer back would keep both
  // alive forever.
  const std::weak_ptr<RcmgrShared> shared_;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CountingScope> parent_;
  // Only peer scopes are given a limit; for the others an empty value leaves refusing to the
  // parents.
  const std::optional<int64_t> limit_;
  ScopeStat stat_;
  bool done_ = false;
};

// Memory is all a span has to give back, so End's result can be ignored and a repeated Done does
// nothing. Spans can be nested, since BeginSpan is inherited.
class FakeSpan final : public CountingScope, public network::ResourceScopeSpan {
 public:
  using CountingScope::CountingScope;
  void Done() override { End(); }
};

Result<std::shared_ptr<network::ResourceScopeSpan>> CountingScope::BeginSpan() {
  if (IsDone()) return network::ErrScopeClosed;
  // The span holds this scope as its parent and keeps it alive. shared_from_this requires the
  // scope to be owned by a shared_ptr, as all scopes made here are.
  return std::shared_ptr<network::ResourceScopeSpan>(
      std::make_shared<FakeSpan>(shared_, shared_from_this(), std::nullopt));
}

// Top of the memory chain: it has no parent, and nothing ends it, so it takes reservations for as
// long as it exists.
class FakePeerScope final : public CountingScope, public network::PeerScope {
 public:
  FakePeerScope(std::weak_ptr<RcmgrShared> shared, peer::ID p, std::optional<int64_t> limit)
      : CountingScope(std::move(shared), nullptr, limit), peer_(std::move(p)) {}
  peer::ID Peer() const override { return peer_; }

 private:
  const peer::ID peer_;
};

std::shared_ptr<FakePeerScope> RcmgrShared::Peer(const std::shared_ptr<RcmgrShared>& self,
                                                 const peer::ID& p) {
  std::lock_guard<std::mutex> lk(mu);
  // The lookup inserts a null entry for a new peer and the next line fills it under the same lock,
  // so concurrent callers get one scope. The memory limit is read only at that moment; later
  // SetRefusals calls do not change it for existing peers.
  auto& s = peers[p];
  if (!s) s = std::make_shared<FakePeerScope>(self, p, refusals.peer_memory_limit);
  return s;
}

// Serves as protocol and as service scope. It has no parent and is made anew for each use, so
// equal names share no counts, and a stream's memory is not passed to it.
class FakeNamedScope final : public CountingScope,
                             public network::ProtocolScope,
                             public network::ServiceScope {
 public:
  FakeNamedScope(std::weak_ptr<RcmgrShared> shared, std::string name)
      : CountingScope(std::move(shared), nullptr, std::nullopt), name_(std::move(name)) {}
  network::ProtocolID Protocol() const override { return name_; }
  std::string Name() const override { return name_; }

 private:
  const std::string name_;
};

class FakeConnScope final : public CountingScope, public network::ConnManagementScope {
 public:
  // The base is initialized before the members, so `shared` is copied there first and only then
  // moved into keep_.
  FakeConnScope(std::shared_ptr<RcmgrShared> shared, Direction dir)
      : CountingScope(shared, nullptr, std::nullopt), keep_(std::move(shared)), dir_(dir) {
    Count(true, dir_, 1);
  }

  void Done() override {
    // End succeeds once, so a second Done cannot lower the peer's count or the open total again.
    if (!End()) return;
    if (auto peer = Attached()) peer->Count(true, dir_, -1);
    std::lock_guard<std::mutex> lk(keep_->mu);
    --keep_->open_conns;
  }

  std::shared_ptr<network::PeerScope> PeerScope() const override { return Attached(); }

  Status SetPeer(const peer::ID& p) override {
    if (IsDone()) return network::ErrScopeClosed;
    // Held to the end so that two callers cannot both attach. The attached check comes before
    // Refuse, so a repeated SetPeer is not counted as a refusal, and a refused one leaves the
    // connection unattached and free to try again.
    std::lock_guard<std::mutex> lk(attach_mu_);
    if (peer_) return network::ErrConnScopeAttached;
    if (Error e = keep_->Refuse(&ResourceRefusals::set_peer)) return e;
    peer_ = keep_->Peer(keep_, p);
    peer_->Count(true, dir_, 1);
    Reparent(peer_);
    return {};
  }

 private:
  std::shared_ptr<FakePeerScope> Attached() const {
    std::lock_guard<std::mutex> lk(attach_mu_);
    return peer_;
  }

  // Strong, unlike the base's pointer: Done has to reach the totals even when the manager is
  // already gone.
  const std::shared_ptr<RcmgrShared> keep_;
  const Direction dir_;
  mutable std::mutex attach_mu_;
  std::shared_ptr<FakePeerScope> peer_;
};

class FakeStreamScope final : public CountingScope, public network::StreamManagementScope {
 public:
  FakeStreamScope(std::shared_ptr<RcmgrShared> shared, std::shared_ptr<FakePeerScope> peer, Direction dir)
      : CountingScope(shared, peer, std::nullopt), keep_(std::move(shared)), dir_(dir), peer_(std::move(peer)) {
    Count(false, dir_, 1);
    // Uses the member, because the constructor's `peer` argument has been moved from by now. The
    // peer is known from the start, so memory reaches it from the first reservation and no
    // Reparent is needed.
    peer_->Count(false, dir_, 1);
  }

  void Done() override {
    if (!End()) return;
    peer_->Count(false, dir_, -1);
    std::lock_guard<std::mutex> lk(keep_->mu);
    --keep_->open_streams;
  }

  std::shared_ptr<network::PeerScope> PeerScope() const override { return peer_; }
  std::shared_ptr<network::ProtocolScope> ProtocolScope() const override {
    std::lock_guard<std::mutex> lk(attach_mu_);
    return protocol_;
  }
  std::shared_ptr<network::ServiceScope> ServiceScope() const override {
    std::lock_guard<std::mutex> lk(attach_mu_);
    return service_;
  }

  Status SetProtocol(const network::ProtocolID& proto) override {
    if (IsDone()) return network::ErrScopeClosed;
    std::lock_guard<std::mutex> lk(attach_mu_);
    // A protocol can be set only once; the check precedes Refuse, so a second attempt gets the
    // attached error without raising the refusal count.
    if (protocol_) return network::ErrStreamScopeAttached;
    if (Error e = keep_->Refuse(&ResourceRefusals::set_protocol)) return e;
    protocol_ = std::make_shared<FakeNamedScope>(shared_, proto);
    return {};
  }

  Status SetService(const std::string& name) override {
    if (IsDone()) return network::ErrScopeClosed;
    std::lock_guard<std::mutex> lk(attach_mu_);
    if (Error e = keep_->Refuse(&ResourceRefusals::set_service)) return e;
    service_ = std::make_shared<FakeNamedScope>(shared_, name);
    return {};
  }

 private:
  const std::shared_ptr<RcmgrShared> keep_;
  const Direction dir_;
  const std::shared_ptr<FakePeerScope> peer_;
  // Guards protocol_ and service_; peer_ is const and is read without it.
  mutable std::mutex attach_mu_;
  std::shared_ptr<FakeNamedScope> protocol_;
  std::shared_ptr<FakeNamedScope> service_;
};

}  // namespace detail

RefusingResourceManager::RefusingResourceManager(ResourceRefusals r)
    : shared_(std::make_shared<detail::RcmgrShared>()) {
  shared_->refusals = std::move(r);
}

// Sets only the two opening flags; SetPeer, SetProtocol and SetService keep the default behaviour
// of ResourceRefusals.
ResourceRefusals RefusingResourceManager::RefuseAll() {
  ResourceRefusals r;
  r.connections = true;
  r.streams = true;
  return r;
}

std::shared_ptr<RefusingResourceManager> RefusingResourceManager::New(ResourceRefusals refusals) {
  return std::shared_ptr<RefusingResourceManager>(new RefusingResourceManager(std::move(refusals)));
}

Result<std::shared_ptr<network::ConnManagementScope>> RefusingResourceManager::OpenConnection(
    Direction dir, bool, const multiaddr::Multiaddr&) {
  // Asked before the total is raised, so a refused connection never shows up as open. The flag for
  // the file descriptor argument and the address play no part.
  if (Error e = shared_->Refuse(&ResourceRefusals::connections)) return e;
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    ++shared_->open_conns;
  }
  return std::shared_ptr<network::ConnManagementScope>(std::make_shared<detail::FakeConnScope>(shared_, dir));
}

Result<std::shared_ptr<network::StreamManagementScope>> RefusingResourceManager::OpenStream(
    const peer::ID& p, Direction dir) {
  if (Error e = shared_->Refuse(&ResourceRefusals::streams)) return e;
  {
    // The block has to end before the scope is built: Peer locks the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> lk(shared_->mu);
    ++shared_->open_streams;
  }
  return std::shared_ptr<network::StreamManagementScope>(
      std::make_shared<detail::FakeStreamScope>(shared_, shared_->Peer(shared_, p), dir));
}

Status RefusingResourceManager::ViewPeer(const peer::ID& p, const network::ScopeFunc<network::PeerScope>& f) {
  // No lock is held while f runs, so it may reserve memory or call the manager. Viewing an unknown
  // peer creates its scope.
  return f(*shared_->Peer(shared_, p));
}

Status RefusingResourceManager::ViewProtocol(const network::ProtocolID& proto,
                                             const network::ScopeFunc<network::ProtocolScope>& f) {
  // Lives only for this call, so f must not keep a reference to it.
  auto s = std::make_shared<detail::FakeNamedScope>(shared_, proto);
  return f(*s);
}

Status RefusingResourceManager::ViewService(const std::string& name,
                                            const network::ScopeFunc<network::ServiceScope>& f) {
  auto s = std::make_shared<detail::FakeNamedScope>(shared_, name);
  return f(*s);
}

Status RefusingResourceManager::ViewSystem(const network::ScopeFunc<network::ResourceScope>& f) {
  return f(*network::NullScope::Get());
}

Status RefusingResourceManager::ViewTransient(const network::ScopeFunc<network::ResourceScope>& f) {
  return f(*network::NullScope::Get());
}

// Only reports the configured number; OpenConnection does not consult it.
intptr_t RefusingResourceManager::GetConnLimit() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->refusals.conn_limit;
}

// Replaces all settings at once, so changing one flag means editing a copy from Refusals(). Totals
// and scopes already open are untouched.
void RefusingResourceManager::SetRefusals(ResourceRefusals r) {
  std::lock_guard<std::mutex> lk(shared_->mu);
  shared_->refusals = std::move(r);
}

ResourceRefusals RefusingResourceManager::Refusals() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->refusals;
}

int RefusingResourceManager::OpenConnScopes() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->open_conns;
}

int RefusingResourceManager::OpenStreamScopes() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->open_streams;
}

int RefusingResourceManager::RefusedCount() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->refused;
}

network::ScopeStat RefusingResourceManager::PeerStat(const peer::ID& p) const {
  std::shared_ptr<detail::FakePeerScope> s;
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    // Uses find, not Peer, so that asking about an unknown peer does not create it.
    auto it = shared_->peers.find(p);
    if (it == shared_->peers.end()) return {};
    // Copies the pointer so that Stat runs after the manager's lock is released; ReserveMemory
    // locks a scope first and this mutex second, and the opposite order here could deadlock.
    s = it->second;
  }
  return s->Stat();
}

}  // namespace p2p::testing
