/*
 * Turns the steps of a hole punch into timestamped events for an event tracer and, for some of
 * them, calls to a metrics tracer; either may be null. Attempts are numbered from per-peer
 * counters in a shared, locked state. Start sets up a periodic job that drops idle peers from that
 * state, and Close, which the destructor also calls, stops it. Reporting does not depend on Start,
 * but without it idle counters stay.
 */
#include "p2pstack/p2p/protocol/holepunch/tracer.h"

#include <chrono>

namespace p2p::holepunch {

namespace util = vantle::util;
using multiaddr::Multiaddr;

// A null `timers` or `executor` selects the process-wide default. Both are kept as plain pointers,
// so what the caller passes must outlive the tracer.
tracer::tracer(std::shared_ptr<EventTracer> et, std::shared_ptr<MetricsTracer> mt, peer::ID self,
               util::TimerService* timers, util::Executor* executor, TracerTiming timing)
    : et_(std::move(et)),
      mt_(std::move(mt)),
      self_(std::move(self)),
      timers_(timers ? timers : &util::DefaultTimerService()),
      executor_(executor ? executor : &util::DefaultExecutor()),
      timing_(timing) {}

tracer::~tracer() { Close(); }

// Callers must have checked `et_`, which is used here without a test. The timestamp is wall-clock
// time in nanoseconds since the epoch, unlike the monotonic time used for idleness.
void tracer::trace(const peer::ID& remote, std::string_view type, decltype(Event::Evt) evt) {
  Event e;
  e.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(clock().WallNow().time_since_epoch()).count();
  e.Peer = self_;
  e.Remote = remote;
  e.Type = std::string(type);
  e.Evt = std::move(evt);
  et_->Trace(std::move(e));
}

void tracer::DirectDialSuccessful(const peer::ID& p, util::Duration dt) {
  if (et_) trace(p, DirectDialEvtT, DirectDialEvt{true, dt, {}});
  if (mt_) mt_->DirectDialFinished(true);
}

void tracer::DirectDialFailed(const peer::ID& p, util::Duration dt, const util::Error& err) {
  if (et_) trace(p, DirectDialEvtT, DirectDialEvt{false, dt, err.Message()});
  if (mt_) mt_->DirectDialFinished(false);
}

void tracer::ProtocolError(const peer::ID& p, const util::Error& err) {
  if (et_) trace(p, ProtocolErrorEvtT, ProtocolErrorEvt{err.Message()});
}

void tracer::StartHolePunch(const peer::ID& p, std::span<const Multiaddr> theirAddrs, util::Duration rtt) {
  // Returning early saves formatting the addresses when nobody receives the event.
  if (!et_) return;
  StartHolePunchEvt e;
  e.RemoteAddrs.reserve(theirAddrs.size());
  for (const auto& a : theirAddrs) e.RemoteAddrs.push_back(a.String());
  e.RTT = rtt;
  trace(p, StartHolePunchEvtT, std::move(e));
}

void tracer::EndHolePunch(const peer::ID& p, util::Duration dt, const util::Error& err) {
  if (et_) trace(p, EndHolePunchEvtT, EndHolePunchEvt{!err, dt, err ? err.Message() : std::string()});
}

void tracer::HolePunchAttempt(const peer::ID& p) {
  if (!et_) return;
  const auto now = clock().Now();
  int counter = 0;
  {
    std::lock_guard lk(state_->mutex);
    auto& info = state_->peers[p];
    // The first attempt for a peer creates its entry and is numbered 1. EndHolePunch does not
    // reset the count, so a later punch continues it unless the entry was collected meanwhile.
    counter = ++info.counter;
    info.last = now;
  }
  // Called after the lock is released, so a slow event tracer does not hold up other users of the
  // state.
  trace(p, HolePunchAttemptEvtT, HolePunchAttemptEvt{counter});
}

void tracer::HolePunchFinished(std::string_view side, int numAttempts, std::span<const Multiaddr> theirAddrs,
                               std::span<const Multiaddr> ourAddrs, const network::ConnMultiaddrs* directConn) {
  if (mt_) mt_->HolePunchFinished(side, numAttempts, theirAddrs, ourAddrs, directConn);
}

void tracer::gc(State& st, util::MonoTime now, util::Duration idle) {
  std::lock_guard lk(st.mutex);
  for (auto it = st.peers.begin(); it != st.peers.end();) {
    // With `idle` at 10 s and `now` at 100 s, a peer last seen at 89 s goes and one at exactly 90
    // s stays.
    it = it->second.last < now - idle ? st.peers.erase(it) : std::next(it);
  }
}

void tracer::Start() {
  if (!et_) return;
  std::lock_guard lk(lifeMu_);
  if (started_) return;
  started_ = true;
  queue_ = util::SerialQueue::Create(*executor_, "holepunch tracer");
  // The job holds the state, not the tracer, so a tick that is already running when
  // Close stops the timer touches nothing that is gone.
  gcTimer_ = util::Timer(*timers_, queue_, [st = state_, timers = timers_, idle = timing_.peerIdle] {
    gc(*st, timers->clock().Now(), idle);
  });
  gcTimer_.ResetPeriodic(clock().Now() + timing_.gcPeriod, timing_.gcPeriod);
}

void tracer::Close() {
  std::lock_guard lk(lifeMu_);
  // Makes repeated calls harmless, including the destructor's after an explicit Close. The
  // counters are kept.
  if (!started_) return;
  started_ = false;
  gcTimer_.Stop();
}

size_t tracer::PeerCount() const {
  std::lock_guard lk(state_->mutex);
  return state_->peers.size();
}

std::string getNumAttemptString(int numAttempt) {
  static const char* const kNames[] = {"0", "1", "2", "3", "4", "5"};
  // 5 gives "5" and 6 gives "> 5", which keeps the set of strings small however high the count
  // goes.
  if (numAttempt >= 0 && numAttempt <= 5) return kNames[numAttempt];
  return "> 5";
}

}  // namespace p2p::holepunch
