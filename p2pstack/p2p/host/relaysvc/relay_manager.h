// The relay manager: runs the circuit relay service on a host exactly while the host
// believes itself publicly reachable. It follows the host's reachability events (the
// bus keeps the last one, so a manager made after AutoNAT decided starts from it),
// starts the service on Public and closes it on Private or Unknown. A service that
// cannot be created is logged and the manager goes on; the next Public tries again.
//
// One task of its own (util::Go): creating a service registers a stream handler, which
// emits an event, so it never runs on an emitter's thread. Close may be called from
// any thread and returns once the task and the service are closed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "util/context.h"
#include "util/wait_group.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"

namespace p2p::relaysvc {

class RelayManager {
 public:
  // `h` must outlive the manager. Cannot fail: the first event decides.
  static std::unique_ptr<RelayManager> NewRelayManager(host::Host& h, std::vector<circuitv2::relay::Option> opts);
  ~RelayManager();

  vantle::util::Status Close();

  // The running service, or null.
  std::shared_ptr<circuitv2::relay::Relay> Relay();

 private:
  RelayManager(host::Host& h, std::vector<circuitv2::relay::Option> opts);
  void background(const vantle::util::ContextPtr& ctx);
  void reachabilityChanged(network::Reachability r);

  host::Host& host_;
  std::mutex mu_;
  std::shared_ptr<circuitv2::relay::Relay> relay_;
  std::vector<circuitv2::relay::Option> opts_;
  vantle::util::WaitGroup refCount_;
  vantle::util::CancelFunc ctxCancel_;
  std::once_flag closed_;
};

}  // namespace p2p::relaysvc
