/*
 * Tracks connections and tags per peer and closes the least valuable peers when too many
 * connections are open. Notifications from the network reach Impl through CMNotifee and update the
 * peer's segment and connCount, while tag calls change the peer's value in the same record. A
 * periodic check or TrimOpenConns has GetConnsToClose pick victims, and Trim closes them; the
 * tables change only when the Disconnected notifications arrive. Where both are needed, plk is
 * taken before a segment's lock.
 */
#include "p2pstack/p2p/net/connmgr/connmgr.h"

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <tuple>
#include <unordered_set>

#include "util/executor.h"
#include "util/log_sink.h"
#include "p2pstack/p2p/net/connmgr/peer_state.h"

namespace p2p::connmgr {

using vantle::util::Error;
using vantle::util::LogField;
using vantle::util::LogLevel;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;

namespace {

const vantle::util::Logger& CMLog() {
  // Never deleted, so logging still works while static objects are destroyed at exit.
  static const vantle::util::Logger* log = new vantle::util::Logger("connmgr");
  return *log;
}

void IgnoreEmptyPeer(std::string_view op) { CMLog().Debugf("{}: ignoring the empty peer ID", op); }

// What the trim order looks at, read once per candidate under its segment lock (a
// comparison that read live records could see them change during the sort, which
// std::sort does not survive).
struct Candidate {
  peer::ID id;
  Segment* seg;
  bool temp;
  intptr_t value;
  intptr_t streams;
  bool inbound;

  // Temporary first, then lower value, then no streams, then with an inbound
  // connection, then fewer streams.
  auto Key() const { return std::make_tuple(!temp, value, streams != 0, !inbound, streams); }
};

}  // namespace

// The caller holds the segment's lock. A record created here has no connection yet, so it is
// marked temporary until Connected finds it.
PeerInfo& Segment::TagInfoFor(const peer::ID& p, MonoTime now) {
  auto [it, fresh] = peers.try_emplace(p);
  if (fresh) {
    it->second.id = p;
    it->second.temp = true;
    it->second.firstSeen = now;
  }
  return it->second;
}

struct BasicConnMgr::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Config c)
      : cfg(std::move(c)),
        timers(cfg.timers ? *cfg.timers : vantle::util::DefaultTimerService()),
        clock(timers.clock()),
        target(cfg.target ? cfg.target : vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor(), "connmgr")) {}

  // Declared first because members are initialised in declaration order: timers and target read
  // cfg, and clock reads timers.
  Config cfg;
  vantle::util::TimerService& timers;
  vantle::util::Clock& clock;
  std::shared_ptr<vantle::util::JobTarget> target;

  Segments segments;

  std::shared_mutex plk;  // guards protected_; taken before a segment's lock
  std::unordered_map<peer::ID, std::unordered_set<std::string>> protected_;

  std::mutex trimMutex;
  // Changed under the lock of the segment concerned but read without it, so a reader gets a
  // momentary total.
  std::atomic<int32_t> connCount{0};
  std::atomic<uint64_t> trimCount{0};
  std::shared_mutex lastTrimMu;
  MonoTime lastTrim{};

  std::shared_ptr<Decayer> decayer;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  vantle::util::Timer check;
  std::shared_ptr<network::Notifiee> notifee;

  void Start();
  Status Close();

  std::vector<std::shared_ptr<network::Conn>> GetConnsToClose();
  void Trim();
  void DoTrim();
  void Connected(const std::shared_ptr<network::Conn>& c);
  void Disconnected(const std::shared_ptr<network::Conn>& c);
};

namespace {

class CMNotifee final : public network::Notifiee {
 public:
  // Holds the manager weakly: a network that keeps the notifiee does not keep the manager alive,
  // and notifications that come after its end are dropped.
  explicit CMNotifee(std::weak_ptr<BasicConnMgr::Impl> m) : m_(std::move(m)) {}
  void Connected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    if (auto m = m_.lock()) m->Connected(c);
  }
  void Disconnected(network::Network&, const std::shared_ptr<network::Conn>& c) override {
    if (auto m = m_.lock()) m->Disconnected(c);
  }
  void Listen(network::Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(network::Network&, const multiaddr::Multiaddr&) override {}

 private:
  std::weak_ptr<BasicConnMgr::Impl> m_;
};

}  // namespace

// Runs after construction because weak_from_this needs a shared_ptr that already owns the object.
void BasicConnMgr::Impl::Start() {
  notifee = std::make_shared<CMNotifee>(weak_from_this());
  decayer = std::make_shared<Decayer>(*cfg.decayer, segments, timers, target);
  decayer->Start();
  // With a silence period of 0 and a grace period of 60 s, the check runs every 30 s.
  const Duration period = cfg.silencePeriod != Duration::zero() ? cfg.silencePeriod : cfg.gracePeriod / 2;
  // A raw pointer, so the timer does not keep Impl alive. Closing the gate, which the manager's
  // destructor does through Close, is what keeps the job from running on a destroyed object.
  Impl* self = this;
  check = vantle::util::Timer(timers, target, Gated(gate, [self] {
    // Reaching the high watermark is enough (192 trims, 191 does not).
    if (self->connCount.load() >= self->cfg.highWater) self->Trim();
  }));
  check.ResetPeriodic(clock.Now() + period, period);
}

// The timer stops first, then the gate waits for a running check, and only then does the decayer
// close. A repeated call ends at the gate, so the decayer is closed once.
Status BasicConnMgr::Impl::Close() {
  check.Stop();
  if (!gate->CloseAndWait()) return {};
  decayer->Close();
  return {};
}

void BasicConnMgr::Impl::Connected(const std::shared_ptr<network::Conn>& c) {
  const peer::ID p = c->RemotePeer();
  if (p.empty()) return IgnoreEmptyPeer("Connected");
  Segment& s = segments.Get(p);
  std::lock_guard<std::mutex> lk(s.mu);
  const MonoTime now = clock.Now();
  auto [it, fresh] = s.peers.try_emplace(p);
  PeerInfo& pi = it->second;
  if (fresh) {
    pi.id = p;
    pi.firstSeen = now;
  } else if (pi.temp) {
    // The peer was only tagged until now, so its grace period starts again at the connection.
    // Otherwise a peer tagged long ago could be trimmed as soon as it connects.
    pi.temp = false;
    pi.firstSeen = now;
  }
  // Returning before the increment keeps connCount equal to the connections stored in the
  // segments.
  if (pi.conns.contains(c)) {
    CMLog().Errorf("received connected notification for conn we are already tracking: {}", p);
    return;
  }
  pi.conns.emplace(c, now);
  connCount.fetch_add(1);
}

void BasicConnMgr::Impl::Disconnected(const std::shared_ptr<network::Conn>& c) {
  const peer::ID p = c->RemotePeer();
  if (p.empty()) return IgnoreEmptyPeer("Disconnected");
  Segment& s = segments.Get(p);
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.peers.find(p);
  if (it == s.peers.end()) {
    CMLog().Errorf("received disconnected notification for peer we are not tracking: {}", p);
    return;
  }
  PeerInfo& pi = it->second;
  // An unknown connection must not lower connCount, since it was never added to it.
  if (pi.conns.erase(c) == 0) {
    CMLog().Errorf("received disconnected notification for conn we are not tracking: {}", p);
    return;
  }
  // The last connection takes the record, its tags and decaying values with it.
  if (pi.conns.empty()) s.peers.erase(it);
  connCount.fetch_sub(1);
}

std::vector<std::shared_ptr<network::Conn>> BasicConnMgr::Impl::GetConnsToClose() {
  const intptr_t low = cfg.lowWater;
  // A watermark of 0 on either side turns trimming off.
  if (low == 0 || cfg.highWater == 0) return {};
  if (connCount.load() <= low) {
    CMLog().Infof("open connection count below limit");
    return {};
  }
  // Peers first seen after this moment are still in their grace period; one seen at exactly this
  // moment can be trimmed.
  const MonoTime graceStart = clock.Now() - cfg.gracePeriod;
  std::vector<Candidate> candidates;
  intptr_t candidateConns = 0;
  {
    // Held across all segments, so the set of protected peers cannot change while candidates are
    // collected. Each segment is locked only for its own turn.
    std::shared_lock plk_lock(plk);
    for (Segment& s : segments.buckets) {
      std::lock_guard<std::mutex> lk(s.mu);
      for (auto& [id, pi] : s.peers) {
        if (protected_.contains(id) || pi.firstSeen > graceStart) continue;
        intptr_t streams = 0;
        bool inbound = false;
        for (const auto& [conn, seen] : pi.conns) {
          network::ConnStats st = conn->Stat();
          streams += st.NumStreams;
          inbound = inbound || st.Stats.Direction == network::Direction::Inbound;
        }
        candidates.push_back(Candidate{id, &s, pi.temp, pi.value, streams, inbound});
        // Connections of protected and recent peers are left out of this sum, though connCount
        // includes them.
        candidateConns += static_cast<intptr_t>(pi.conns.size());
      }
    }
  }
  // With a low watermark of 160, 200 open connections and 100 of them in the grace period, the 100
  // candidates are fewer than 160 and nothing is closed.
  if (candidateConns < low) {
    CMLog().Infof("open connection count above limit but too many are in the grace period");
    return {};
  }
  // False sorts before true, which is why some fields are negated in the key. A temporary peer of
  // value 50 has the key (false, 50, ...) and goes before a connected peer of value 0 with (true,
  // 0, ...).
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.Key() < b.Key(); });

  // With 200 connections open, 20 of them protected, and a low watermark of 160, there are 180
  // candidate connections and the target is 20. The 20 protected ones stay on top of the 160, so
  // 180 remain.
  intptr_t target = candidateConns - low;
  std::vector<std::shared_ptr<network::Conn>> selected;
  // The extra 10 leave room for a last peer whose several connections exceed the target.
  selected.reserve(static_cast<size_t>(target) + 10);
  for (const Candidate& c : candidates) {
    if (target <= 0) break;
    std::lock_guard<std::mutex> lk(c.seg->mu);
    // The segment was unlocked after the snapshot, so the record may have gone since, and its
    // connections are read afresh here.
    auto it = c.seg->peers.find(c.id);
    if (it == c.seg->peers.end()) continue;
    PeerInfo& pi = it->second;
    if (pi.conns.empty() && pi.temp) {
      // A tag-only record that outlived the grace period: dropped, not counted.
      c.seg->peers.erase(it);
      continue;
    }
    // A peer's connections go together, so this may close more than the target.
    for (const auto& [conn, seen] : pi.conns) selected.push_back(conn);
    // May go below zero: a target of 1 and a peer with 3 connections gives -2, which ends the
    // loop.
    target -= static_cast<intptr_t>(pi.conns.size());
  }
  return selected;
}

void BasicConnMgr::Impl::Trim() {
  // No segment lock is held here, as Disconnected takes one and would deadlock if the notification
  // came on this thread. The returned list shares ownership, so each connection stays valid until
  // it is closed.
  for (const auto& c : GetConnsToClose()) {
    if (CMLog().Enabled(LogLevel::Debug)) {
      const LogField fields[] = {{"peer", c->RemotePeer().String()}};
      vantle::util::Log(LogLevel::Debug, CMLog().subsystem(), "closing conn", fields);
    }
    // The Disconnected notification that follows updates the tables.
    (void)c->CloseWithError(network::kConnTrimmed);
  }
}

// The count is read before waiting for the lock. If it is 5 and the trim in progress raises it to
// 6, the waiting caller sees the difference and returns. The periodic check calls Trim directly,
// so it changes neither trimCount nor lastTrim.
void BasicConnMgr::Impl::DoTrim() {
  const uint64_t count = trimCount.load();
  std::lock_guard<std::mutex> lk(trimMutex);
  // A caller that waited for a trim in progress does not trim again.
  if (count != trimCount.load()) return;
  Trim();
  {
    // A lock of its own lets GetInfo read the time without waiting for a whole trim.
    std::unique_lock w(lastTrimMu);
    lastTrim = clock.Now();
  }
  trimCount.fetch_add(1);
}

// ---- BasicConnMgr ----

BasicConnMgr::BasicConnMgr(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Needed even though impl_ is shared: the check's job holds a raw pointer to Impl and must be
// stopped before that goes away.
BasicConnMgr::~BasicConnMgr() { (void)impl_->Close(); }

Status BasicConnMgr::Close() { return impl_->Close(); }

Status BasicConnMgr::CheckLimit(const GetConnLimiter& l) {
  const intptr_t limit = l.GetConnLimit();
  // A limit equal to the high watermark is accepted: with 192, a limit of 192 passes and 191 is an
  // error.
  if (limit >= impl_->cfg.highWater) return {};
  return Error::New(fmt::format("conn manager high watermark limit: {}, exceeds the system connection limit of: {}",
                                impl_->cfg.highWater, limit));
}

std::optional<TagInfo> BasicConnMgr::GetTagInfo(const peer::ID& p) {
  if (p.empty()) return std::nullopt;
  Segment& s = impl_->segments.Get(p);
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.peers.find(p);
  if (it == s.peers.end()) return std::nullopt;
  const PeerInfo& pi = it->second;
  TagInfo out;
  out.FirstSeen = pi.firstSeen;
  out.Value = pi.value;
  out.Tags.insert(pi.tags.begin(), pi.tags.end());
  // Written after the plain tags, so a decaying tag replaces a plain one of the same name in the
  // map, while Value still includes both.
  for (const auto& [tag, v] : pi.decaying) out.Tags[tag->Name()] = v.Value;
  // Keyed by remote address, so two connections with the same address share one entry.
  for (const auto& [conn, seen] : pi.conns) out.Conns[conn->RemoteMultiaddr().String()] = seen;
  return out;
}

// An empty tag asks whether the peer is protected at all. Finding the entry is enough for that,
// because Unprotect removes an entry once its last tag is gone.
bool BasicConnMgr::IsProtected(const peer::ID& p, const std::string& tag) {
  std::shared_lock lk(impl_->plk);
  auto it = impl_->protected_.find(p);
  if (it == impl_->protected_.end()) return false;
  return tag.empty() || it->second.contains(tag);
}

std::shared_ptr<network::Notifiee> BasicConnMgr::Notifee() { return impl_->notifee; }

// Needs no peer record, so a peer can be protected before it connects. Repeating a tag has no
// further effect.
void BasicConnMgr::Protect(const peer::ID& p, const std::string& tag) {
  if (p.empty()) return IgnoreEmptyPeer("Protect");
  std::unique_lock lk(impl_->plk);
  impl_->protected_[p].insert(tag);
}

// Tells whether other tags still protect the peer: with tags a and b, removing a returns true and
// then removing b returns false. Removing a tag that was not set also returns true while others
// remain.
bool BasicConnMgr::Unprotect(const peer::ID& p, const std::string& tag) {
  std::unique_lock lk(impl_->plk);
  auto it = impl_->protected_.find(p);
  if (it == impl_->protected_.end()) return false;
  it->second.erase(tag);
  if (!it->second.empty()) return true;
  impl_->protected_.erase(it);
  return false;
}

// Replaces the tag's old value rather than adding to it.
void BasicConnMgr::TagPeer(const peer::ID& p, const std::string& tag, intptr_t value) {
  if (p.empty()) return IgnoreEmptyPeer("TagPeer");
  UpsertTag(p, tag, [value](intptr_t) { return value; });
}

void BasicConnMgr::UpsertTag(const peer::ID& p, const std::string& tag,
                             const std::function<intptr_t(intptr_t)>& upsert) {
  if (p.empty()) return IgnoreEmptyPeer("UpsertTag");
  Segment& s = impl_->segments.Get(p);
  std::lock_guard<std::mutex> lk(s.mu);
  PeerInfo& pi = s.TagInfoFor(p, impl_->clock.Now());
  auto [it, fresh] = pi.tags.try_emplace(tag, 0);
  const intptr_t old = it->second;
  // Runs with the segment locked, so the callback must not call a manager operation that locks the
  // same segment. A new tag is passed in as 0.
  const intptr_t now = upsert(old);
  // Only the difference is added, which keeps value equal to the sum of the tags: a tag going from
  // 5 to 8 raises it by 3.
  pi.value += now - old;
  it->second = now;
}

void BasicConnMgr::UntagPeer(const peer::ID& p, const std::string& tag) {
  if (p.empty()) return IgnoreEmptyPeer("UntagPeer");
  Segment& s = impl_->segments.Get(p);
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.peers.find(p);
  if (it == s.peers.end()) {
    CMLog().Debugf("tried to remove tag from untracked peer: {} {}", p, tag);
    return;
  }
  PeerInfo& pi = it->second;
  auto t = pi.tags.find(tag);
  if (t == pi.tags.end()) return;
  // The tag's share leaves the sum before the tag is erased. The record itself stays, even without
  // tags.
  pi.value -= t->second;
  pi.tags.erase(t);
}

void BasicConnMgr::TrimOpenConns(const vantle::util::ContextPtr&) { impl_->DoTrim(); }

CMInfo BasicConnMgr::GetInfo() {
  CMInfo info;
  info.LowWater = impl_->cfg.lowWater;
  info.HighWater = impl_->cfg.highWater;
  info.GracePeriod = impl_->cfg.gracePeriod;
  info.ConnCount = impl_->connCount.load();
  // The lock covers only lastTrim; the connection count was read just before, so the two may
  // belong to slightly different moments.
  std::shared_lock lk(impl_->lastTrimMu);
  info.LastTrim = impl_->lastTrim;
  return info;
}

Result<std::shared_ptr<DecayingTag>> BasicConnMgr::RegisterDecayingTag(const std::string& name, Duration interval,
                                                                       DecayFn decay, BumpFn bump) {
  return impl_->decayer->RegisterDecayingTag(name, interval, std::move(decay), std::move(bump));
}

// ---- construction and options ----

Result<std::shared_ptr<BasicConnMgr>> NewConnManager(intptr_t low, intptr_t high, std::vector<Option> opts) {
  Config cfg;
  cfg.highWater = high;
  cfg.lowWater = low;
  for (auto& o : opts) {
    if (!o) continue;
    // Options apply in order, so a later one overrides an earlier one, and the first error ends
    // construction before anything has been started.
    if (Status st = o(cfg); !st) return st.error();
  }
  if (!cfg.decayer) cfg.decayer = DecayerCfg().WithDefaults();
  // Checked after the defaults are filled in, so it covers a resolution passed through
  // DecayerConfig, which does not check it.
  if (cfg.decayer->Resolution <= Duration::zero()) return Error::New("decayer resolution must be positive");
  auto impl = std::make_shared<BasicConnMgr::Impl>(std::move(cfg));
  impl->Start();
  return std::make_shared<BasicConnMgr>(std::move(impl));
}

Option WithGracePeriod(Duration d) {
  return [d](Config& c) -> Status {
    if (d < Duration::zero()) return Error::New("grace period must be non-negative");
    c.gracePeriod = d;
    return {};
  };
}

Option WithSilencePeriod(Duration d) {
  return [d](Config& c) -> Status {
    // Zero is accepted and makes Start use half the grace period, whichever order the options came
    // in.
    if (d < Duration::zero()) return Error::New("silence period must be non-negative");
    c.silencePeriod = d;
    return {};
  };
}

Option DecayerConfig(DecayerCfg cfg) {
  return [cfg](Config& c) -> Status {
    c.decayer = cfg;
    return {};
  };
}

Option WithTimerService(vantle::util::TimerService& timers) {
  // Only the address is kept, so the timer service must outlive the manager.
  return [t = &timers](Config& c) -> Status {
    c.timers = t;
    return {};
  };
}

Option WithJobTarget(std::shared_ptr<vantle::util::JobTarget> target) {
  return [target](Config& c) -> Status {
    // The manager shares ownership of the target; a null one leaves the choice to Impl, which
    // creates a serial queue.
    c.target = target;
    return {};
  };
}

}  // namespace p2p::connmgr
