// Service: a node's hole punching. It waits until the node has a public address of its
// own; from then on it answers "/libp2p/dcutr" exchanges as the responder (the side
// that dialled the relayed connection: it sends its addresses, and dials the
// initiator's as soon as the SYNC arrives) and owns the hole puncher, which starts
// exchanges when a peer reaches the node through a relay.
//
// Where things run: the wait for a public address is a Timer (first check at once,
// then after 250 ms, doubling up to 5 s) posting to the service's serial queue; the
// handler's registration and the hole puncher's creation run on the BlockingPool; each
// responder exchange and its dial run in the host's handler task (a pool thread).
// Close cancels the service, waits for the address wait, closes the hole puncher and
// the tracer and removes the handler. Every method is safe from any thread;
// DirectConnect blocks until the hole puncher exists and its attempt ends, or the
// service is closed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "util/chan.h"
#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/p2p/protocol/holepunch/holepuncher.h"
#include "p2pstack/p2p/protocol/holepunch/tracer.h"
#include "p2pstack/p2p/protocol/identify/id_service.h"

namespace p2p::holepunch {

class Service;
// An option of NewService; an error fails it.
using Option = std::function<vantle::util::Status(Service&)>;

// Each replaces the service's tracer with a new one that has only this side; of
// several tracer options the last counts.
Option WithTracer(std::shared_ptr<EventTracer> et);
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Builds and starts the service. The host must outlive Close.
  static vantle::util::Result<std::shared_ptr<Service>> NewService(host::Host& h,
                                                                   std::shared_ptr<identify::IDService> ids,
                                                                   AddrFunc listenAddrs,
                                                                   std::vector<Option> opts = {},
                                                                   Settings settings = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The responder: the handler of "/libp2p/dcutr".
  void handleNewStream(const std::shared_ptr<network::Stream>& s);
  // The hole puncher's DirectConnect, once it exists; "hole punching service closed"
  // when the service is closed first.
  vantle::util::Status DirectConnect(const peer::ID& p);
  // Later streams, and a hole puncher made later, use the new value.
  void SetLegacyBehavior(bool legacy) { legacyBehavior_ = legacy; }
  vantle::util::Status Close();

  // True once the handler is registered and the hole puncher runs (for tests).
  bool Running();

 private:
  friend Option WithTracer(std::shared_ptr<EventTracer>);
  friend Option WithMetricsTracer(std::shared_ptr<MetricsTracer>);
  struct incoming {
    vantle::util::Duration rtt{};
    std::vector<multiaddr::Multiaddr> theirAddrs, ownAddrs;
  };
  Service(host::Host& h, std::shared_ptr<identify::IDService> ids, AddrFunc listenAddrs, Settings settings);
  // The address wait's steps, on queue_.
  void checkPublicAddr();
  void endWait();
  void startHolePunching();  // on the pool
  vantle::util::Result<incoming> incomingHolePunch(network::Stream& s);
  vantle::util::Clock& clock() const { return timers_->clock(); }

  vantle::util::ContextPtr ctx_;
  vantle::util::CancelFunc ctxCancel_;
  host::Host& host_;
  const std::shared_ptr<identify::IDService> ids_;
  const AddrFunc listenAddrs_;
  const Settings settings_;
  vantle::util::TimerService* const timers_;
  vantle::util::BlockingPool* const pool_;
  std::mutex holePuncherMx_;
  std::shared_ptr<holePuncher> holePuncher_;
  // Closed once holePuncher_ is set; never reopened.
  vantle::util::Chan<std::monostate> hasPublicAddrsChan_{0};
  std::shared_ptr<tracer> tracer_;
  vantle::util::WaitGroup refCount_;
  std::atomic<bool> legacyBehavior_{true};

  // The address wait; only queue_'s jobs touch these.
  std::shared_ptr<vantle::util::SerialQueue> queue_;
  vantle::util::Timer waitTimer_;
  vantle::util::Duration waitInterval_{};
  enum class waitState { Waiting, Handed, Ended } waitState_ = waitState::Waiting;
  std::once_flag closeOnce_;
  vantle::util::Status closeResult_;
};

}  // namespace p2p::holepunch
