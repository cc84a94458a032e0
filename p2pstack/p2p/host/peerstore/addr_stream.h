// Internal to the address book: the subscriptions of AddrStream.
//
// A subscription is its output queue and the set of addresses it has been handed; it
// has no task of its own. Broadcasts put an address straight into the queue without
// waiting (the book's lock is held meanwhile), skipping addresses already handed
// over. The queue holds the snapshot plus the per-peer cap; a subscriber that lets it
// fill up is dropped: its queue is closed, so what it already has stays readable and
// nothing arrives twice. The subscriber's context ending also closes the queue.
//
// Lock order: the book's lock, then the manager's. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/context.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::peerstore {

class AddrSubManager {
 public:
  struct Sub {
    std::shared_ptr<AddrChan> ch;
    std::unordered_set<std::string> sent;  // byte forms handed to ch
  };

  // Registers a subscription whose queue already holds `initial` (in that order) and
  // has room for `headroom` more addresses.
  std::shared_ptr<Sub> Subscribe(const peer::ID& p, std::vector<multiaddr::Multiaddr> initial,
                                 std::size_t headroom);
  // Queues addr for every subscription of the peer that has not had it.
  void BroadcastAddr(const peer::ID& p, const multiaddr::Multiaddr& addr);
  // Ends the subscription when ctx ends: removed, queue closed.
  static void EndWithContext(const std::shared_ptr<AddrSubManager>& mgr, const std::shared_ptr<Sub>& sub,
                             const vantle::util::ContextPtr& ctx, const peer::ID& p);
  // Number of live subscriptions of the peer.
  std::size_t Count(const peer::ID& p);

 private:
  void RemoveLocked(const peer::ID& p, const Sub* sub);

  std::mutex mu_;
  std::unordered_map<peer::ID, std::vector<std::shared_ptr<Sub>>> subs_;
};

}  // namespace p2p::peerstore
