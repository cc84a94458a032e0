// The swarm's connectedness emitter: it is told when a peer gained or lost a
// connection and, from its one task, publishes EvtPeerConnectednessChanged whenever the
// peer's state (asked of the swarm at that moment) differs from the one last published.
//
// Hand-overs never wait. Each peer has at most one pending entry, in arrival order;
// a gain marks the entry "forced", so a connection that is already gone when the task
// reaches it still yields exactly one NotConnected. The pending set is bounded by the
// peers that have or had a connection since the task last ran, and a subscriber that
// never reads blocks only the task, never the swarm's dials and accepts.
//
// Close stops the task after it published what was pending; hand-overs after Close are
// dropped. Every operation is safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "util/wait_group.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/peer_id.h"

namespace p2p::swarm {

class ConnectednessEmitter {
 public:
  using Query = std::function<network::Connectedness(const peer::ID&)>;

  // Starts the task. `emitter` must outlive Close.
  ConnectednessEmitter(Query connectedness, event::Emitter* emitter);
  ~ConnectednessEmitter();  // Close()
  ConnectednessEmitter(const ConnectednessEmitter&) = delete;
  ConnectednessEmitter& operator=(const ConnectednessEmitter&) = delete;

  void AddConn(const peer::ID& p) { Handover(p, true); }
  void RemoveConn(const peer::ID& p) { Handover(p, false); }
  // Publishes what is pending and stops the task; later calls do nothing.
  void Close();

 private:
  void Handover(const peer::ID& p, bool forced);
  void Run();
  void NotifyPeer(const peer::ID& p, bool forced);

  const Query connectedness_;
  event::Emitter* const emitter_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<peer::ID> order_;                  // pending peers, in arrival order
  std::unordered_map<peer::ID, bool> pending_;  // peer -> forced
  vantle::util::WaitGroup wg_;

  // Touched only by the task.
  std::unordered_map<peer::ID, network::Connectedness> lastEvent_;
};

}  // namespace p2p::swarm
