// Decaying tags: registration, the queued bumps, removals and closures, and the tick
// that applies each due tag's decay function to every peer that carries it.
#include <atomic>
#include <vector>

#include "util/duration.h"
#include "util/log_sink.h"
#include "p2pstack/p2p/net/connmgr/peer_state.h"

namespace p2p::connmgr {

using vantle::util::Error;
using vantle::util::MonoTime;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// The logger is allocated once and never destroyed, so it can still be used while other static
// objects are being torn down at exit.
const vantle::util::Logger& DecayLog() {
  static const vantle::util::Logger* log = new vantle::util::Logger("connmgr");
  return *log;
}

std::string DurationText(Duration d) { return vantle::util::FormatDuration(d); }

}  // namespace

// The handle a registrant holds. Its calls only queue commands, so success means accepted, not yet
// applied. Each command carries a shared pointer that keeps the tag alive until it is applied,
// while the tag refers to the decayer weakly, because the decayer's register owns its tags and a
// strong reference back would form a cycle.
class DecayingTagImpl final : public DecayingTag, public std::enable_shared_from_this<DecayingTagImpl> {
 public:
  DecayingTagImpl(std::weak_ptr<Decayer> trkr, std::string name, Duration interval, MonoTime nextTick,
                  DecayFn decay, BumpFn bump)
      : nextTick(nextTick),
        decayFn(std::move(decay)),
        bumpFn(std::move(bump)),
        trkr_(std::move(trkr)),
        name_(std::move(name)),
        interval_(interval) {}

  Status Bump(const peer::ID& p, intptr_t delta) override {
    if (closed_.load()) {
      return Error::New(fmt::format("decaying tag {} had been closed; no further bumps are accepted", name_));
    }
    if (p.empty()) return peer::ErrEmptyPeerID;
    auto full = Offer(Decayer::BumpCmd{p, shared_from_this(), delta});
    if (full) {
      return Error::New(fmt::format("unable to bump decaying tag for peer {}, tag {}, delta {}; queue full (len={})",
                                    p, name_, delta, *full));
    }
    return {};
  }

  Status Remove(const peer::ID& p) override {
    if (closed_.load()) {
      return Error::New(fmt::format("decaying tag {} had been closed; no further removals are accepted", name_));
    }
    if (p.empty()) return peer::ErrEmptyPeerID;
    auto full = Offer(Decayer::RemoveCmd{p, shared_from_this()});
    if (full) {
      return Error::New(
          fmt::format("unable to remove decaying tag for peer {}, tag {}; queue full (len={})", p, name_, *full));
    }
    return {};
  }

  Status Close() override {
    // The exchange lets exactly one caller go on to queue the closure, even when several close the
    // tag at once.
    if (closed_.exchange(true)) {
      DecayLog().Warnf("duplicate decaying tag closure: {}; skipping", name_);
      return {};
    }
    // When the queue is full the tag stays marked closed, registered and decaying.
    auto full = Offer(Decayer::CloseCmd{shared_from_this()});
    if (full) return Error::New(fmt::format("unable to close decaying tag {}; queue full (len={})", name_, *full));
    return {};
  }

  Duration Interval() const override { return interval_; }
  std::string Name() const override { return name_; }

  // Guarded by the decayer's tagsMu_.
  MonoTime nextTick;
  const DecayFn decayFn;
  const BumpFn bumpFn;

 private:
  // A decayer that is gone takes nothing more; as full as it will ever be.
  std::optional<std::size_t> Offer(Decayer::Command cmd) {
    auto d = trkr_.lock();
    if (!d) return Decayer::kQueueCapacity;
    return d->Offer(std::move(cmd));
  }

  const std::weak_ptr<Decayer> trkr_;
  const std::string name_;
  const Duration interval_;
  std::atomic<bool> closed_{false};
};

DecayerCfg& DecayerCfg::WithDefaults() {
  Resolution = std::chrono::minutes(1);
  return *this;
}

Decayer::Decayer(DecayerCfg cfg, Segments& segs, vantle::util::TimerService& timers,
                 std::shared_ptr<vantle::util::JobTarget> target)
    : cfg_(cfg),
      segs_(segs),
      timers_(timers),
      clock_(timers.clock()),
      target_(std::move(target)),
      lastTick_(clock_.Now()) {}

// The job holds a bare pointer, so Close must run before the decayer is destroyed; the gate then
// turns away expiries that arrive late.
void Decayer::Start() {
  Decayer* self = this;
  ticker_ = vantle::util::Timer(timers_, target_, Gated(gate_, [self] { self->Tick(); }));
  ticker_.ResetPeriodic(clock_.Now() + cfg_.Resolution, cfg_.Resolution);
}

// The order matters: closed_ first stops new drains from being posted and a running one from
// taking another command, then the ticker stops, and last the gate waits for jobs already inside.
// Calling this from such a job would wait for itself forever.
void Decayer::Close() {
  {
    std::lock_guard<std::mutex> lk(queueMu_);
    closed_ = true;
  }
  ticker_.Stop();
  gate_->CloseAndWait();
}

MonoTime Decayer::LastTick() {
  std::lock_guard<std::mutex> lk(tagsMu_);
  return lastTick_;
}

// The first due time counts from the last tick, not from now. With a last tick at 60 s, a 60 s tag
// registered at 110 s is due at 120 s, after only 10 s. Before any tick, lastTick_ is the
// construction time.
Result<std::shared_ptr<DecayingTag>> Decayer::RegisterDecayingTag(const std::string& name, Duration interval,
                                                                  DecayFn decay, BumpFn bump) {
  std::lock_guard<std::mutex> lk(tagsMu_);
  if (knownTags_.contains(name)) {
    return Error::New(fmt::format("decaying tag with name {} already exists", name));
  }
  if (interval < cfg_.Resolution) {
    DecayLog().Warnf("decay interval for {} ({}) was lower than tracker's resolution ({}); overridden to resolution",
                     name, DurationText(interval), DurationText(cfg_.Resolution));
    interval = cfg_.Resolution;
  }
  if (interval % cfg_.Resolution != Duration::zero()) {
    DecayLog().Warnf(
        "decay interval for tag {} ({}) is not a multiple of tracker's resolution ({}); some precision may be lost",
        name, DurationText(interval), DurationText(cfg_.Resolution));
  }
  auto tag = std::make_shared<DecayingTagImpl>(weak_from_this(), name, interval, lastTick_ + interval,
                                               std::move(decay), std::move(bump));
  knownTags_[name] = tag;
  return std::shared_ptr<DecayingTag>(tag);
}

std::optional<std::size_t> Decayer::Offer(Command cmd) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lk(queueMu_);
    // The variant index selects the counter, so each kind has its own limit while all three share
    // one queue. That keeps a removal behind the bumps offered before it.
    std::size_t& n = queued_[cmd.index()];
    if (n >= kQueueCapacity) return n;
    ++n;
    queue_.push_back(std::move(cmd));
    // After Close commands still queue, but nothing applies them.
    if (!closed_ && !drainPosted_) post = drainPosted_ = true;
  }
  // Posted after queueMu_ is released, since a target may run the job inside Post and Drain takes
  // the same lock. If the target refuses, the command stays queued and the cleared mark lets the
  // next Offer try again.
  if (post) {
    auto self = shared_from_this();
    if (!target_->Post(Gated(gate_, [self] { self->Drain(); }))) {
      std::lock_guard<std::mutex> lk(queueMu_);
      drainPosted_ = false;
    }
  }
  return std::nullopt;
}

void Decayer::Drain() {
  for (;;) {
    Command cmd;
    {
      std::lock_guard<std::mutex> lk(queueMu_);
      // The empty test and the clearing of the mark share one lock, so a command is either seen
      // here or its Offer finds the mark cleared and posts a new drain.
      if (queue_.empty() || closed_) {
        drainPosted_ = false;
        return;
      }
      cmd = std::move(queue_.front());
      queue_.pop_front();
      --queued_[cmd.index()];
    }
    std::visit([this](auto& c) { Apply(c); }, cmd);
  }
}

// A tag new to the peer starts at 0 before bumpFn sees it. Only the difference goes into the
// peer's sum: from 100 to 105 adds 5. bumpFn runs under the segment's lock and must not take it
// again.
void Decayer::Apply(BumpCmd& c) {
  const MonoTime now = clock_.Now();
  Segment& s = segs_.Get(c.peer);
  std::lock_guard<std::mutex> lk(s.mu);
  PeerInfo& pi = s.TagInfoFor(c.peer, now);
  auto [it, fresh] = pi.decaying.try_emplace(c.tag.get());
  DecayingValue& v = it->second;
  if (fresh) v = DecayingValue{c.tag, c.peer, now, now, 0};
  const intptr_t after = c.tag->bumpFn(v, c.delta);
  pi.value += after - v.Value;
  v.Value = after;
  v.LastVisit = now;
}

void Decayer::Apply(RemoveCmd& c) {
  Segment& s = segs_.Get(c.peer);
  std::lock_guard<std::mutex> lk(s.mu);
  PeerInfo& pi = s.TagInfoFor(c.peer, clock_.Now());
  auto it = pi.decaying.find(c.tag.get());
  if (it == pi.decaying.end()) return;
  pi.value -= it->second.Value;
  pi.decaying.erase(it);
}

void Decayer::Apply(CloseCmd& c) {
  {
    // tagsMu_ is released before any segment lock is taken, here and in Tick, so the decayer never
    // holds both and sets up no lock order between them.
    std::lock_guard<std::mutex> lk(tagsMu_);
    auto it = knownTags_.find(c.tag->Name());
    if (it != knownTags_.end() && it->second == c.tag) knownTags_.erase(it);
  }
  for (Segment& s : segs_.buckets) {
    std::lock_guard<std::mutex> lk(s.mu);
    for (auto& [id, pi] : s.peers) {
      auto it = pi.decaying.find(c.tag.get());
      if (it == pi.decaying.end()) continue;
      pi.value -= it->second.Value;
      pi.decaying.erase(it);
    }
  }
}

void Decayer::Tick() {
  const MonoTime now = clock_.Now();
  std::vector<std::shared_ptr<DecayingTagImpl>> visit;
  {
    std::lock_guard<std::mutex> lk(tagsMu_);
    // Recorded even when no tag is due, because registration derives a new tag's first due time
    // from it.
    lastTick_ = now;
    for (auto& [name, tag] : knownTags_) {
      if (!(now < tag->nextTick)) visit.push_back(tag);
    }
  }
  if (visit.empty()) return;
  auto due = [&](const DecayingTag* t) {
    for (const auto& v : visit) {
      if (v.get() == t) return true;
    }
    return false;
  };
  for (Segment& s : segs_.buckets) {
    std::lock_guard<std::mutex> lk(s.mu);
    for (auto& [id, pi] : s.peers) {
      for (auto it = pi.decaying.begin(); it != pi.decaying.end();) {
        if (!due(it->first)) {
          ++it;
          continue;
        }
        // The cast relies on the due test above: the key matched a tag in visit, and those are all
        // DecayingTagImpl objects that visit keeps alive.
        auto* tag = static_cast<const DecayingTagImpl*>(it->first);
        DecayResult r = tag->decayFn(it->second);
        if (r.Remove) {
          pi.value -= it->second.Value;
          it = pi.decaying.erase(it);
          continue;
        }
        pi.value += r.After - it->second.Value;
        it->second.Value = r.After;
        it->second.LastVisit = now;
        ++it;
      }
    }
  }
  // nextTick is advanced from its own old value, not from now, so a late tick does not shift the
  // schedule: a 90 s tag still decays twice in 180 s.
  std::lock_guard<std::mutex> lk(tagsMu_);
  // Once per tick, even for a tag that was due more than one interval ago.
  for (const auto& t : visit) t->nextTick += t->Interval();
}

}  // namespace p2p::connmgr
