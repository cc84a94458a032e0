/*
 * Merges connection changes per peer and publishes them from one task. Handover records a peer in
 * order_ and pending_ under mu_, and Run removes it from both before NotifyPeer compares its
 * current state with lastEvent_. A peer is in order_ exactly when it is in pending_, so the lookup
 * in Run cannot miss.
 */
#include "p2pstack/p2p/net/swarm/connectedness_emitter.h"

#include <utility>

#include "util/go.h"
#include "p2pstack/core/event/events.h"

namespace p2p::swarm {

using network::Connectedness;

ConnectednessEmitter::ConnectednessEmitter(Query connectedness, event::Emitter* emitter)
    : connectedness_(std::move(connectedness)), emitter_(emitter) {
  vantle::util::Go(nullptr, wg_, vantle::util::TaskExit("", vantle::util::LogLevel::Debug, "swarm2"),
                   [this] { Run(); });
}

ConnectednessEmitter::~ConnectednessEmitter() { Close(); }

void ConnectednessEmitter::Handover(const peer::ID& p, bool forced) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto [it, inserted] = pending_.try_emplace(p, forced);
    if (inserted) {
      order_.push_back(p);
    } else {
      // Forced is sticky: a gain followed by a loss before the task runs must still announce
      // NotConnected.
      it->second = it->second || forced;
    }
  }
  cv_.notify_one();
}

void ConnectednessEmitter::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_one();
  wg_.Wait();
}

void ConnectednessEmitter::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closed_ || !order_.empty(); });
    if (order_.empty()) return;  // closed and drained
    peer::ID p = std::move(order_.front());
    order_.pop_front();
    auto it = pending_.find(p);
    const bool forced = it->second;
    pending_.erase(it);
    // Publishing runs unlocked so that a slow subscriber cannot hold up Handover. The entry is
    // already erased, so a change arriving meanwhile queues the peer again.
    lk.unlock();
    NotifyPeer(p, forced);
    lk.lock();
  }
}

void ConnectednessEmitter::NotifyPeer(const peer::ID& p, bool forced) {
  auto it = lastEvent_.find(p);
  const Connectedness old = it == lastEvent_.end() ? Connectedness::NotConnected : it->second;
  const Connectedness current = connectedness_(p);
  if (current == Connectedness::NotConnected) {
    if (it != lastEvent_.end()) lastEvent_.erase(it);
  } else {
    lastEvent_[p] = current;
  }
  if (current != old || (forced && current == Connectedness::NotConnected)) {
    (void)emitter_->Emit(event::EvtPeerConnectednessChanged{p, current});
  }
}

}  // namespace p2p::swarm
