// Internal to the connection manager: the per-peer records in their 256 segments, the
// gate through which posted jobs meet Close, and the decayer.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "util/clock.h"
#include "util/job.h"
#include "util/timer_service.h"
#include "p2pstack/p2p/net/connmgr/connmgr.h"

namespace p2p::connmgr {

struct PeerInfo {
  peer::ID id;
  std::unordered_map<std::string, intptr_t> tags;
  // Keyed by the tag object; the value holds the tag alive.
  std::unordered_map<const DecayingTag*, DecayingValue> decaying;
  // Sum of the plain and decaying values.
  intptr_t value = 0;
  // Made by a tag before any connection was seen.
  bool temp = false;
  std::unordered_map<std::shared_ptr<network::Conn>, vantle::util::MonoTime> conns;
  vantle::util::MonoTime firstSeen{};
};

struct Segment {
  std::mutex mu;
  std::unordered_map<peer::ID, PeerInfo> peers;

  // The peer's record, made temporary (first seen now) when absent. mu held.
  PeerInfo& TagInfoFor(const peer::ID& p, vantle::util::MonoTime now);
};

struct Segments {
  std::array<Segment, 256> buckets;

  // The last byte of the ID picks the segment; the empty ID maps to segment 0.
  Segment& Get(const peer::ID& p) {
    auto b = p.bytes();
    return buckets[b.empty() ? 0 : b.back()];
  }
};

// Lets jobs posted to a target (timer expiries, command drains) and the owner's Close
// meet safely: a job enters before touching its owner, Close waits for the ones
// inside and keeps later ones out. Shared by the jobs, so it outlives the owner.
class Gate {
 public:
  bool Enter() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--active_ == 0) cv_.notify_all();
  }
  // False when it was closed already.
  bool CloseAndWait() {
    std::unique_lock<std::mutex> lk(mu_);
    const bool first = !closed_;
    closed_ = true;
    cv_.wait(lk, [&] { return active_ == 0; });
    return first;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int active_ = 0;
};

// A job that runs `fn` through the gate.
template <class F>
vantle::util::Job Gated(std::shared_ptr<Gate> gate, F fn) {
  return [gate = std::move(gate), fn = std::move(fn)]() mutable {
    if (!gate->Enter()) return;
    fn();
    gate->Leave();
  };
}

class DecayingTagImpl;

// The decayer: registered tags, the command queue and the tick. Commands and ticks
// run on the target, one at a time; tags reach the decayer through a weak reference.
class Decayer : public std::enable_shared_from_this<Decayer> {
 public:
  static constexpr std::size_t kQueueCapacity = 128;

  Decayer(DecayerCfg cfg, Segments& segs, vantle::util::TimerService& timers,
          std::shared_ptr<vantle::util::JobTarget> target);
  void Start();
  void Close();

  vantle::util::Result<std::shared_ptr<DecayingTag>> RegisterDecayingTag(const std::string& name, Duration interval,
                                                                         DecayFn decay, BumpFn bump);

  // Queue a command; fail with the caller's text when that kind's queue is full.
  struct BumpCmd {
    peer::ID peer;
    std::shared_ptr<DecayingTagImpl> tag;
    intptr_t delta;
  };
  struct RemoveCmd {
    peer::ID peer;
    std::shared_ptr<DecayingTagImpl> tag;
  };
  struct CloseCmd {
    std::shared_ptr<DecayingTagImpl> tag;
  };
  using Command = std::variant<BumpCmd, RemoveCmd, CloseCmd>;
  // Queues cmd; the queue length of its kind when full (nothing queued), else nullopt.
  std::optional<std::size_t> Offer(Command cmd);

  // Test hook: the time of the last tick.
  vantle::util::MonoTime LastTick();

 private:
  void Drain();
  void Tick();
  void Apply(BumpCmd& c);
  void Apply(RemoveCmd& c);
  void Apply(CloseCmd& c);

  const DecayerCfg cfg_;
  Segments& segs_;  // the manager's; touched only inside the gate
  vantle::util::TimerService& timers_;
  vantle::util::Clock& clock_;
  std::shared_ptr<vantle::util::JobTarget> target_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  std::mutex tagsMu_;  // guards knownTags_, lastTick_ and every tag's nextTick
  std::unordered_map<std::string, std::shared_ptr<DecayingTagImpl>> knownTags_;
  vantle::util::MonoTime lastTick_;

  std::mutex queueMu_;  // guards the queue, its counts and drainPosted_
  std::deque<Command> queue_;
  std::array<std::size_t, 3> queued_{};  // per kind, by variant index
  bool drainPosted_ = false;
  bool closed_ = false;

  vantle::util::Timer ticker_;
};

}  // namespace p2p::connmgr
