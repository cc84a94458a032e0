/*
 * Keeps a host attached to its relays and reaches offline peers through them, in repeated cycles.
 * A periodic timer posts ticks to a serial queue; each cycle reads the relay list, runs a task per
 * relay, then dials circuits to offline peers through the relays that became ready. Blocking work
 * runs on a pool and reports back to the queue, so the cycle's flags and counters need no lock.
 * RelayState carries failure counts, readiness and last logged outcomes under its own locks. When
 * the context ends, the running cycle is let finish before the reservation holders are closed.
 */
#include "internal/overlay/relay_loop.h"

#include <deque>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/logger/logger.h"
#include "internal/overlay/overlay.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/protocol/circuitv2/client/holder.h"
#include "util/text.h"

namespace vantle::overlay {

namespace {

using p2p::network::Connectedness;
// StartReach starts this many dials at once, and each one that ends starts the next, so the number
// running never exceeds it.
constexpr size_t kDialsInFlight = 4;
namespace circuit = p2p::circuitv2::client;

void ClearRelayBackoff(p2p::host::Host& host, const p2p::peer::ID& id) {
  // Any network that is not a Swarm fails the cast and is left as it is.
  if (auto* sw = dynamic_cast<p2p::swarm::Swarm*>(host.Network().get())) sw->Backoff().Clear(id);
}

// Logs an outcome only when it differs from the last one stored under the key, or when the key is
// new. A relay that fails ten cycles in a row gives one line, even if the error text changes, and
// its recovery gives one more.
void LogDialChange(std::mutex& mu, std::unordered_map<std::string, bool>& memory, const std::string& key,
                   logger::Entry e, bool ok, const util::Error* err) {
  std::lock_guard lk(mu);
  auto it = memory.find(key);
  if (it != memory.end() && it->second == ok) return;
  memory[key] = ok;
  if (ok) {
    e.Info("DialPeer connected successfully");
  } else if (err) {
    std::move(e).WithError(*err).Info("DialPeer failed");
  } else {
    e.Info("DialPeer failed");
  }
}

}  // namespace

std::string_view ConnectednessName(int value) {
  static constexpr std::string_view names[] = {"NotConnected", "Connected", "CanConnect", "CannotConnect",
                                               "Limited"};
  // The bound must equal the number of entries in names; negative or larger values take the
  // fallback text instead of reading past the array.
  return value >= 0 && value < 5 ? names[value] : "(unrecognized)";
}

// ---- state ----

RelayState::Attempt RelayState::RecordReconnectAttempt(const std::string& relay) {
  std::lock_guard lk(attemptsMu_);
  // A relay not seen before starts at 0, because operator[] creates the entry.
  int& stored = attempts_[relay];
  const int attempts = stored + 1;
  if (attempts < kRelayFailedChecksForRestart) {
    stored = attempts;
    return {false, attempts, false};
  }
  // At the threshold the count starts over. With a threshold of N, calls 1 to N-1 return restart
  // false, call N returns true, and the call after that counts as 1 again.
  stored = 0;
  int32_t expected = 0;
  // The flag is shared by all relays, so when several reach the threshold only the caller that
  // turns 0 into 1 sees first as true. ResetRuntime puts it back to 0.
  const bool first = restart_.compare_exchange_strong(expected, 1);
  return {true, kRelayFailedChecksForRestart, first};
}

void RelayState::ResetReconnectState(const std::string& relay) {
  std::lock_guard lk(attemptsMu_);
  // A missing entry reads as 0 in Attempts, so erasing is the same as zeroing.
  attempts_.erase(relay);
}

int RelayState::Attempts(const std::string& relay) const {
  std::lock_guard lk(attemptsMu_);
  auto it = attempts_.find(relay);
  return it == attempts_.end() ? 0 : it->second;
}

// Each map is cleared under its own lock, one after the other and never nested, so this adds no
// lock order to respect. The whole is not atomic: another thread may see some maps cleared and
// others not.
void RelayState::ResetRuntime() {
  {
    std::lock_guard lk(attemptsMu_);
    attempts_.clear();
  }
  {
    std::lock_guard lk(relayDialMu_);
    relayDial_.clear();
  }
  {
    std::lock_guard lk(unreachableMu_);
    unreachable_.clear();
  }
  // The keys are gathered first so that nothing is deleted while Range is still walking the map.
  std::vector<std::string> keys;
  ready_.Range([&](const std::string& k, const bool&) {
    keys.push_back(k);
    return true;
  });
  for (const auto& k : keys) ready_.Delete(k);
  restart_.store(0);
}

void RelayState::LogRelayDialStateChange(const RelayPlaneTable& plane, const std::string& shortID, bool ok,
                                         const util::Error* err) {
  LogDialChange(relayDialMu_, relayDial_, shortID,
                logger::With({{"module", plane.module}, {"fn", plane.fn}, {"peer_id", shortID}}), ok, err);
}

void RelayState::LogUnreachablePeerDialStateChange(const RelayPlaneTable& plane, const std::string& shortID,
                                                   const std::string& circuit, bool ok, const util::Error* err) {
  // The key joins peer and circuit, so the same peer reached through two relays has two separate
  // log histories.
  LogDialChange(unreachableMu_, unreachable_, shortID + "|" + circuit,
                logger::With({{"module", plane.module},
                              {"fn", "connect_to_unreachable_peer"},
                              {"peer_id", shortID},
                              {"relay_addr", circuit}}),
                ok, err);
}

// ---- lists ----

std::set<p2p::peer::ID> RelayPeerIDsForAddrs(const std::vector<std::string>& relays) {
  // The set folds several addresses of one relay into a single ID; texts that do not parse or
  // carry no peer ID are skipped.
  std::set<p2p::peer::ID> out;
  for (const auto& text : relays) {
    auto m = p2p::multiaddr::NewMultiaddr(text);
    if (!m) continue;
    auto id = p2p::peer::IDFromP2PAddr(*m);
    if (id) out.insert(*id);
  }
  return out;
}

std::set<std::string> GetUnreachablePeerRelayAddr(const RelayState& state, const std::string& peer,
                                                  const std::vector<std::string>& relays) {
  std::set<std::string> out;
  for (const auto& text : relays) {
    auto m = p2p::multiaddr::NewMultiaddr(text);
    if (!m) continue;
    auto id = p2p::peer::IDFromP2PAddr(*m);
    if (!id) continue;
    // A relay with no readiness entry counts as not ready. For a ready relay address R and peer P
    // the result is R/p2p-circuit/p2p/P.
    if (state.Ready(id->String()).value_or(false)) out.insert(text + "/p2p-circuit/p2p/" + peer);
  }
  return out;
}

// ---- the loop ----

class RelayLoop : public std::enable_shared_from_this<RelayLoop> {
 public:
  RelayLoop(const RelayPlaneTable& plane, util::ContextPtr ctx, p2p::host::Host& host, util::WaitGroup& wg,
            RelayState& state, RelayLoopParams params)
      : plane_(plane), ctx_(std::move(ctx)), host_(host), wg_(wg), state_(state), params_(std::move(params)) {
    if (!params_.timers) params_.timers = &util::DefaultTimerService();
    if (!params_.executor) params_.executor = &util::DefaultExecutor();
    if (!params_.pool) params_.pool = &util::DefaultBlockingPool();
    // Must follow the executor default above, since the queue is built on it.
    queue_ = util::SerialQueue::Create(*params_.executor, "relay loop");
  }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
  // already. Call it once.
  void Start() {
    self_ = shared_from_this();
    std::weak_ptr<RelayLoop> weak = self_;
    // The weak pointer keeps the timer, itself a member, from owning the loop.
    timer_ = util::Timer(*params_.timers, queue_, [weak] {
      if (auto self = weak.lock()) self->Tick();
    });
    const auto& clock = params_.timers->clock();
    timer_.ResetPeriodic(clock.Now() + kRelayCycleInterval, kRelayCycleInterval);
    // The timer first fires after a full interval, so this post makes the first cycle start at
    // once.
    queue_->Post([self = self_] { self->Tick(); });
    // Stop goes through the queue because it touches stopping_ and running_, which are used there
    // without a lock. With a null context no stop is scheduled.
    done_ = ctx_ ? ctx_->AfterDone([weak] {
      if (auto self = weak.lock()) self->queue_->Post([self] { self->Stop(); });
    })
                 : util::AfterDoneHandle{};
  }

 private:
  // The state is a snapshot taken in Prepare; the connection may have changed by the time
  // RelayTask runs.
  struct Task {
    p2p::peer::ID id;
    p2p::peer::AddrInfo info;
    Connectedness state;
  };

  logger::Entry Log() const { return logger::With({{"module", plane_.module}, {"fn", plane_.fn}}); }
  bool Ended() const { return ctx_ && ctx_->Done(); }

  // ---- on the queue ----

  void Tick() {
    if (stopping_) return;
    if (running_) {
      // If a cycle spans three ticks, EndCycle starts one follow-up cycle, not three.
      due_ = true;  // ticks missed meanwhile collapse into one
      return;
    }
    StartCycle();
  }

  // The list is read on the pool: the control plane's resolves a name.
  void StartCycle() {
    running_ = true;
    // Shared by both closures: the pool job fills it, and the queue step reads it only after the
    // job has returned.
    auto prepared = std::make_shared<std::pair<std::vector<std::string>, std::vector<Task>>>();
    Submit([self = self_, prepared] { *prepared = self->Prepare(); },
           [self = self_, prepared] { self->LaunchTasks(std::move(*prepared)); });
  }

  std::pair<std::vector<std::string>, std::vector<Task>> Prepare() {
    auto relays = params_.relayList ? params_.relayList() : std::vector<std::string>{};
    std::vector<Task> tasks;
    auto add = [&](const p2p::peer::ID& id, p2p::peer::AddrInfo info) {
      if (Ended()) return;
      tasks.push_back({id, std::move(info), host_.Network()->Connectedness(id)});
    };
    // Per address, a relay listed under two addresses gets two tasks; otherwise there is one task
    // per entry that GenUsableAddress returns.
    if (plane_.taskPerAddress) {
      for (const auto& text : relays) {
        auto info = p2p::peer::AddrInfoFromString(text);
        if (info && !info->Addrs.empty()) add(info->ID, *info);
      }
    } else {
      for (const auto& [id, info] : GenUsableAddress(relays)) add(id, info);
    }
    return {std::move(relays), std::move(tasks)};
  }

  void LaunchTasks(std::pair<std::vector<std::string>, std::vector<Task>> prepared) {
    relays_ = std::move(prepared.first);
    auto& tasks = prepared.second;
    // Counts tasks still to report back. TaskEnded runs on this same queue, so none can lower it
    // before the loop below is through.
    pending_ = tasks.size();
    // With no tasks TaskEnded would never run and the cycle would hang, so the reach pass is
    // entered directly.
    if (pending_ == 0) return StartReach();
    for (auto& t : tasks) {
      Submit([self = self_, t = std::move(t)] { self->RelayTask(t); }, [self = self_] { self->TaskEnded(); });
    }
  }

  void TaskEnded() {
    if (--pending_ == 0) StartReach();
  }

  // One pass after the relay tasks: each offline peer once through each ready relay.
  void StartReach() {
    std::vector<std::pair<std::string, std::string>> dials;  // (peer, circuit)
    if (!Ended() && params_.offlinePeers) {
      for (const auto& peer : params_.offlinePeers()) {
        for (auto& c : GetUnreachablePeerRelayAddr(state_, peer, relays_)) dials.emplace_back(peer, std::move(c));
      }
    }
    dials_.clear();
    // The peer can be dropped here because the circuit text already ends with its ID.
    for (auto& d : dials) dials_.push_back(std::move(d.second));
    // Covers waiting dials as well as running ones. Two offline peers and three ready relays give
    // 6: four start now, the other two as earlier ones end.
    pending_ = dials_.size();
    if (pending_ == 0) return EndCycle();
    // A few at a time: the dials wait on work of the same pool (the circuit's upgrade).
    for (size_t i = 0; i < kDialsInFlight; ++i) NextDial();
  }

  void NextDial() {
    if (dials_.empty()) return;
    auto c = std::move(dials_.front());
    dials_.pop_front();
    // The status is dropped because the dial logs its own outcome; DialEnded follows whether it
    // succeeded or not.
    Submit([self = self_, c = std::move(c)] { (void)self->ConnectToUnreachablePeer(c); },
           [self = self_] { self->DialEnded(); });
  }

  void DialEnded() {
    NextDial();
    if (--pending_ == 0) EndCycle();
  }

  // Clears running_ first, so that a Stop arriving later finishes by itself. If Stop came during
  // the cycle it left the finish to this method; either way Finish runs once.
  void EndCycle() {
    running_ = false;
    if (params_.afterCycle) params_.afterCycle();
    if (stopping_) return Finish();
    if (due_) {
      due_ = false;
      StartCycle();
    }
  }

  void Stop() {
    if (stopping_) return;
    stopping_ = true;
    timer_.Stop();
    // A running cycle still has jobs that use the members, so in that case EndCycle calls Finish.
    if (!running_) Finish();
  }

  // Closing the holders waits for their attempts, so it runs on the pool.
  void Finish() {
    auto end = [self = self_] {
      std::unordered_map<std::string, std::shared_ptr<circuit::ReservationHolder>> holders;
      {
        std::lock_guard lk(self->holdersMu_);
        // The map is emptied under the lock but closed outside it: Close waits for attempts, and
        // OnLapse needs the same mutex.
        holders.swap(self->holders_);
        self->stopping_holders_ = true;
      }
      for (auto& [_, h] : holders) h->Close();
      self->state_.ResetRuntime();
      self->Log().Debug(self->plane_.exitLine);
      // Drops the loop's hold on itself, on the queue where its other steps run.
      self->queue_->Post([self] { self->self_.reset(); });
      // Comes after the close, the reset and the log, which use host_, state_ and plane_; their
      // owners may tear them down once the wait group is released.
      self->wg_.Done();
    };
    if (!params_.pool->Submit(end).ok()) std::thread(end).detach();
  }

  // Runs `job` on the pool, then `then` on the queue. A full pool runs the job on a
  // thread of its own, so that no relay of the cycle is skipped.
  void Submit(std::function<void()> job, std::function<void()> then) {
    // The job must return normally: a throw would skip the post, and pending_ would never reach
    // zero. The queue is captured by value so it lives until the post.
    auto both = [job = std::move(job), then = std::move(then), q = queue_] {
      job();
      q->Post(then);
    };
    // Passed as a copy, so the closure is still whole for the thread if the pool refuses it.
    if (!params_.pool->Submit(both).ok()) std::thread(both).detach();
  }

  // ---- on the pool ----

  void RelayTask(const Task& t) {
    if (Ended()) return;
    const std::string idText = t.id.String();
    const std::string shortID = util::ShortString(idText);
    if (plane_.statusLine) {
      Log().Debug(fmt::format("Current connection status to relay peer {}: {}", shortID,
                              ConnectednessName(static_cast<int>(t.state))));
    }
    // A connected relay needs no dial: it is marked ready, or reserved again over the open
    // connection if its reservation lapsed.
    if (t.state == Connectedness::Connected) {
      if (Lapsed(idText)) {
        Reserve(t, shortID);
      } else {
        Ready(idText, shortID);
      }
      return;
    }
    // Counted before the dial, and cleared only by Ready, so a dial that connects but gets no
    // reservation still counts. The check that reaches the threshold does not dial at all.
    const auto attempt = state_.RecordReconnectAttempt(idText);
    if (attempt.restart) {
      if (attempt.first) {
        Log().Info(fmt::format("relay peer {} failed {} consecutive checks, requesting {} restart", shortID,
                               attempt.attempts, plane_.restartPlane));
      }
      return;
    }
    // Readiness is withdrawn before the dial, so every failure below leaves the relay out of this
    // cycle's reach pass.
    state_.SetReady(idText, false);
    (void)host_.Network()->ClosePeer(t.id);
    // A relay that failed recently would otherwise be refused by the swarm's dial backoff without
    // a real attempt.
    ClearRelayBackoff(host_, t.id);
    if (auto st = host_.Connect(ctx_, t.info); !st) {
      if (plane_.connectLines) {
        Log().WithError(st.error()).Info(fmt::format("failed to connect to relay peer {}", shortID));
      }
      state_.LogRelayDialStateChange(plane_, shortID, false, &st.error());
      return;
    }
    if (plane_.connectLines) {
      Log().Info(fmt::format("successfully connected to relay peer {}, now attempting to reserve", shortID));
    }
    if (Ended()) return;
    Reserve(t, shortID);
  }

  void Reserve(const Task& t, const std::string& shortID) {
    circuit::ReserveOptions ro;
    ro.Clock = &params_.timers->clock();
    auto r = circuit::Reserve(ctx_, host_, t.info, ro);
    if (!r) {
      state_.LogRelayDialStateChange(plane_, shortID, false, &r.error());
      return;
    }
    // Hold clears the lapse mark. After a failed reservation the mark stays, so the next cycle
    // tries again.
    Hold(t.info, *r);
    Ready(t.id.String(), shortID);
  }

  // The holder renews the reservation from now on; one that lapses anyway is made
  // again by the next cycle that finds the relay connected.
  void Hold(const p2p::peer::AddrInfo& relay, const circuit::Reservation& r) {
    const std::string idText = relay.ID.String();
    circuit::HolderOptions ho;
    ho.Timers = params_.timers;
    ho.Pool = params_.pool;
    ho.Held = r;
    // The loop owns the holder through holders_, so a strong pointer in the callback would form a
    // cycle that keeps both alive.
    std::weak_ptr<RelayLoop> weak = self_;
    ho.OnExpired = [weak, idText](const util::Error& err) {
      if (auto self = weak.lock()) self->OnLapse(idText, err);
    };
    auto holder = circuit::ReservationHolder::Start(host_, relay, std::move(ho));
    std::shared_ptr<circuit::ReservationHolder> old;
    {
      std::lock_guard lk(holdersMu_);
      lapsed_.erase(idText);
      // Once Finish has emptied the map nobody would close a new holder, so it is closed here
      // instead of stored.
      if (stopping_holders_) {
        old = std::move(holder);
      } else {
        auto& slot = holders_[idText];
        old = std::exchange(slot, std::move(holder));
      }
    }
    // Closed after the lock is released, for the same reason as in Finish; this is either the
    // replaced holder or the one that came too late.
    if (old) old->Close();
  }

  // Only marks the relay; RelayTask reads the mark in a later cycle and reserves again. Logging a
  // failure also lets the next success be logged as a change.
  void OnLapse(const std::string& idText, const util::Error& err) {
    {
      std::lock_guard lk(holdersMu_);
      lapsed_.insert(idText);
    }
    state_.LogRelayDialStateChange(plane_, util::ShortString(idText), false, &err);
  }

  bool Lapsed(const std::string& idText) {
    std::lock_guard lk(holdersMu_);
    return lapsed_.count(idText) != 0;
  }

  void Ready(const std::string& idText, const std::string& shortID) {
    state_.ResetReconnectState(idText);
    state_.LogRelayDialStateChange(plane_, shortID, true, nullptr);
    state_.SetReady(idText, true);
  }

  util::Status ConnectToUnreachablePeer(const std::string& circuitText) {
    if (Ended()) return ctx_->Err();
    VTRY_ASSIGN(auto m, p2p::multiaddr::NewMultiaddr(circuitText));
    // R/p2p-circuit/p2p/P splits into the transport R/p2p-circuit and the peer ID P.
    auto [transport, id] = p2p::peer::SplitAddr(m);
    if (id.empty()) return util::Error::New("no peer in the circuit address " + circuitText);
    const std::string shortID = util::ShortString(id.String());
    // A real-time limit: the dial waits on the network, whatever clock paces the cycles.
    auto [tctx, cancel] = util::WithTimeout(ctx_, kRelayedDialLimit);
    // The circuit is the point: a limited connection is what this dial wants.
    auto dctx = p2p::network::WithAllowLimitedConn(tctx, "relayed reach");
    util::Status st;
    if (plane_.dialByConnect) {
      st = host_.Connect(dctx, p2p::peer::AddrInfo{id, {transport}});
    } else {
      // DialPeer takes only an ID, so the circuit address must be in the peerstore beforehand; the
      // temporary TTL lets it expire.
      host_.Peerstore()->AddAddrs(id, std::span<const p2p::multiaddr::Multiaddr>(&transport, 1),
                                  p2p::peerstore::TempAddrTTL);
      auto c = host_.Network()->DialPeer(dctx, id);
      if (!c) st = c.error();
    }
    // Releases the timeout as soon as the dial is over instead of leaving it to run out.
    cancel();
    state_.LogUnreachablePeerDialStateChange(plane_, shortID, circuitText, st.ok(), st.ok() ? nullptr : &st.error());
    if (st.ok() && plane_.dialByConnect && params_.onReached) params_.onReached();
    // Called on the pool thread for success and failure alike, but not when the method returned
    // early above.
    if (params_.afterDial) params_.afterDial(circuitText, st.ok());
    return st;
  }

  // This and the other reference members are not owned; their targets must outlive the loop.
  const RelayPlaneTable& plane_;
  const util::ContextPtr ctx_;
  p2p::host::Host& host_;
  util::WaitGroup& wg_;
  RelayState& state_;
  RelayLoopParams params_;
  std::shared_ptr<util::SerialQueue> queue_;
  util::Timer timer_;
  util::AfterDoneHandle done_;
  std::shared_ptr<RelayLoop> self_;  // the loop keeps itself until it has ended

  // Queue only.
  bool running_ = false, due_ = false, stopping_ = false;
  // Used for the relay tasks first and then for the dials; the two phases never overlap.
  size_t pending_ = 0;
  std::vector<std::string> relays_;  // the cycle's list
  std::deque<std::string> dials_;    // the reach pass's circuits not yet dialled

  std::mutex holdersMu_;
  std::unordered_map<std::string, std::shared_ptr<circuit::ReservationHolder>> holders_;  // guarded
  std::set<std::string> lapsed_;                                                          // guarded
  bool stopping_holders_ = false;                                                          // guarded
};

// The caller may drop the returned pointer, since the loop holds itself until it ends. The loop
// calls Done on wg once but no Add, so the caller must have counted it beforehand.
std::shared_ptr<RelayLoop> StartRelayLoop(const RelayPlaneTable& plane, const util::ContextPtr& ctx,
                                          p2p::host::Host& host, util::WaitGroup& wg, RelayState& state,
                                          RelayLoopParams params) {
  auto loop = std::make_shared<RelayLoop>(plane, ctx, host, wg, state, std::move(params));
  loop->Start();
  return loop;
}

}  // namespace vantle::overlay
