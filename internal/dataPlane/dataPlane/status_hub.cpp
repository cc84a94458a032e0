/*
 * Turns each status signal into one JSON record broadcast to the connected clients. A separate
 * thread waits for signals and computes the record, while the thread that called Run serves the
 * hub loop and its clients. The two meet only at the hub's offers, so a slow computation does not
 * hold up the loop.
 */
#include "internal/dataPlane/dataPlane/status_hub.h"

#include <thread>

#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/management.h"
#include "internal/logger/logger.h"
#include "model/json.h"

namespace vantle::dataplane::dataplane {

namespace {
logger::Entry Log(const char* fn) { return logger::With({{"module", "dataplane"}, {"fn", fn}}); }
}  // namespace

StatusHub::StatusHub(std::function<model::dataplane::StatusOutput()> status, util::Chan<bool>* signal)
    : status_(std::move(status)), signal_(signal ? *signal : StatusUpdateSignal()) {}

void StatusHub::Run(util::ContextPtr ctx) {
  if (!ctx) ctx = util::Background();
  // The signal task: one recomputation per signal taken, so offers made meanwhile
  // (the queue holds one) give exactly one more.
  std::thread signals([this, ctx] {
    while (signal_.Recv(ctx).ok()) {
      Log("get_status_websocket").Debug("Received status update signal");
      Send(status_());
      ++computed_;
    }
  });
  Hub.Run(ctx);
  // The thread uses this object, so Run may not return before it ends; a computation in progress
  // is finished first.
  signals.join();
}

void StatusHub::Send(const model::dataplane::StatusOutput& status) {
  if (Hub.OfferBroadcast(model::ToJson(status))) {
    Log("send_status_websocket").Debugf("Broadcasted status update to {} clients", Hub.ClientCount());
  }
}

// Registration precedes the signal, so the record computed for it can reach the new client. A full
// queue is fine: the pending signal serves as well.
bool StatusHub::AddClient(system::WebSocketConnPtr conn) {
  if (!Hub.OfferRegister(std::move(conn))) return false;
  (void)signal_.TrySend(true);
  return true;
}

bool StatusHub::RemoveClient(system::WebSocketConnPtr conn) { return Hub.OfferUnregister(std::move(conn)); }

StatusHub& DataPlaneStatusHub() {
  // Never deleted, so threads still running at process exit can use it.
  static StatusHub* hub = new StatusHub([] { return DefaultManagement().GetStatus(); });
  return *hub;
}

}  // namespace vantle::dataplane::dataplane
