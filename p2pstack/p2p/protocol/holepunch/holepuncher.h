// The initiator of the direct-connection upgrade. It watches the node's connections:
// when a peer reaches this node through a relay (an inbound connection whose remote
// address is a circuit address), it waits for identify on that connection, tries one
// plain direct dial when the peer store holds a public address of the peer, and
// otherwise runs up to three exchanges over the relayed connection, each followed, half
// a round trip after its SYNC, by a simultaneous dial of the peer's addresses.
//
// Where things run: Connected returns at once and learns of identify through a
// completion on the hole puncher's serial queue; the direct dial, each exchange and
// each dial run on the BlockingPool; the half-round-trip wait is a Timer posting to
// that serial queue, so no thread waits for it. At most one attempt per peer runs at a
// time. Close cancels every attempt and waits for them. Every method is safe from any
// thread; DirectConnect blocks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "util/blocking_pool.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/p2p/protocol/holepunch/protocol.h"
#include "p2pstack/p2p/protocol/holepunch/tracer.h"
#include "p2pstack/p2p/protocol/identify/id_service.h"

namespace p2p::holepunch {

// The node's current public addresses.
using AddrFunc = std::function<std::vector<multiaddr::Multiaddr>()>;

// How the service and its hole puncher run, and their waits. Null: the process-wide
// timer service, executor and blocking pool.
struct Settings {
  vantle::util::TimerService* timers = nullptr;
  vantle::util::Executor* executor = nullptr;
  vantle::util::BlockingPool* pool = nullptr;
  // Bound of the direct dial and of every hole-punch dial.
  vantle::util::Duration directDialTimeout = kDialTimeout;
  // The wait for a public address: first check at once, then after `publicAddrFirstWait`,
  // each wait twice the last, at most `publicAddrMaxWait`.
  vantle::util::Duration publicAddrFirstWait = std::chrono::milliseconds(250);
  vantle::util::Duration publicAddrMaxWait = std::chrono::seconds(5);
  TracerTiming tracerTiming;
};

inline constexpr int kMaxRetries = 3;

class holePuncher final : public network::Notifiee, public std::enable_shared_from_this<holePuncher> {
 public:
  // Registers itself with the host's network; `tr` may be null.
  static std::shared_ptr<holePuncher> newHolePuncher(host::Host& h, std::shared_ptr<identify::IDService> ids,
                                                     AddrFunc listenAddrs, std::shared_ptr<tracer> tr,
                                                     Settings settings, bool legacyBehavior = true);
  ~holePuncher() override;

  void Connected(network::Network& n, const std::shared_ptr<network::Conn>& c) override;
  void Disconnected(network::Network&, const std::shared_ptr<network::Conn>&) override {}
  void Listen(network::Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(network::Network&, const multiaddr::Multiaddr&) override {}

  // One full attempt to get a direct connection to `p`; blocks until it ends.
  vantle::util::Status DirectConnect(const peer::ID& p);
  // The same, without a thread: `done` runs once with the outcome, on a pool thread or
  // the hole puncher's queue (or at once when admission refuses).
  void DirectConnectAsync(const peer::ID& p, std::function<void(vantle::util::Status)> done);
  vantle::util::Status Close();

 private:
  friend class holePunchAttempt;
  struct exchangeResult {
    std::vector<multiaddr::Multiaddr> theirAddrs, ourAddrs;
    vantle::util::Duration rtt{};
  };
  holePuncher(host::Host& h, std::shared_ptr<identify::IDService> ids, AddrFunc listenAddrs,
              std::shared_ptr<tracer> tr, Settings settings, bool legacyBehavior);
  vantle::util::Status beginDirectConnect(const peer::ID& p);
  void endDirectConnect(const peer::ID& p);
  vantle::util::Result<exchangeResult> initiateHolePunch(const peer::ID& p);
  vantle::util::Result<exchangeResult> initiateHolePunchImpl(network::Stream& s);
  vantle::util::Clock& clock() const { return timers_->clock(); }

  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc ctxCancel_;
  host::Host& host_;
  vantle::util::WaitGroup refCount_;
  const std::shared_ptr<identify::IDService> ids_;
  const AddrFunc listenAddrs_;
  const vantle::util::Duration directDialTimeout_;
  vantle::util::TimerService* const timers_;
  vantle::util::BlockingPool* const pool_;
  std::shared_ptr<vantle::util::SerialQueue> queue_;
  std::mutex activeMx_;
  std::set<peer::ID> active_;
  std::shared_mutex closeMx_;
  bool closed_ = false;
  const std::shared_ptr<tracer> tracer_;
  const bool legacyBehavior_;
};

}  // namespace p2p::holepunch
