// The data-plane status hub: pushes the data plane's status record to the WebSocket
// clients of the status route whenever the status signal is offered.
//
// Run starts the signal task (one recomputation per signal; offers made while it is
// busy coalesce into one more) and serves the hub loop of system::WebSocketBroadcast
// (a client that takes no write within 5 s is dropped; the others still receive).
// Send offers the record for 100 ms and drops it when the loop does not take it.
//
// The route's handler: AddClient after the upgrade (closing the connection when it
// fails), read until the read fails, RemoveClient, close.
//
// Thread safety: every function may be called from any thread; Run on one at a time.
#pragma once

#include <atomic>
#include <functional>

#include "util/chan.h"
#include "util/context.h"
#include "internal/system/hub/hub.h"
#include "model/dataplane.h"

namespace vantle::dataplane::dataplane {

class StatusHub {
 public:
  // `status` computes the record; `signal` null: the process-wide status signal.
  explicit StatusHub(std::function<model::dataplane::StatusOutput()> status, util::Chan<bool>* signal = nullptr);

  // Until ctx is done (for the life of the process with a null ctx).
  void Run(util::ContextPtr ctx = nullptr);
  void Send(const model::dataplane::StatusOutput& status);

  // Registers the client (100 ms), then offers the signal so it gets the record at once.
  bool AddClient(system::WebSocketConnPtr conn);
  bool RemoveClient(system::WebSocketConnPtr conn);

  // Tests: how many records the signal task computed.
  uint64_t Computed() const { return computed_.load(); }

  system::WebSocketBroadcast Hub;

 private:
  std::function<model::dataplane::StatusOutput()> status_;
  util::Chan<bool>& signal_;
  std::atomic<uint64_t> computed_{0};
};

// The daemon's hub, over DefaultManagement().GetStatus.
StatusHub& DataPlaneStatusHub();

}  // namespace vantle::dataplane::dataplane
