// The service-status hub: tells the tray applications on "/api/v1/service/status/ws"
// whether the agent is connected, as {"status":true} or {"status":false}.
//
// Send keeps the status text (read back by LastStatus, so the control plane sends only
// changes) and offers {"status": connected} to the hub loop for at most 100 ms; a
// message the loop does not take is lost, and a later Send or a new client brings the
// current state. Connected means a text that is neither empty nor "offline".
//
// The route's handler is StatusWebSocket: after the upgrade it registers the socket,
// sends the current control-plane status (so every client, the new one included,
// receives one message), reads until the read fails and unregisters. A client whose
// write does not complete within 5 s is dropped and closed.
//
// Thread safety: Send, LastStatus and the offers from any thread; Run on one thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/system/hub/hub.h"
#include "internal/system/hub/service_status.h"
#include "util/context.h"

namespace vantle::service::event {

// Connected: neither empty nor "offline".
bool IsConnectedText(std::string_view text);
// The compact message of a status text.
std::string StatusMessage(std::string_view text);

class ServiceStatusHub final : public system::ServiceStatusHub {
 public:
  // `linkTexts`: the status texts of the control plane's neighbour entries; null
  // reads as none.
  explicit ServiceStatusHub(std::function<std::vector<std::string>()> linkTexts = {});

  std::string LastStatus() const override;
  void Send(const std::string& status) override;
  // Until ctx is done (for the life of the process with a null ctx).
  void Run(util::ContextPtr ctx = nullptr);

  // The handler's two steps around its read: register and send the current status
  // (false when the hub did not take the socket), and unregister.
  bool AddClient(system::WebSocketConnPtr conn);
  bool RemoveClient(system::WebSocketConnPtr conn);
  // "offline", replaced by each non-empty text of the control plane's entries in turn.
  std::string CurrentText() const;

  system::WebSocketBroadcast Hub;

 private:
  std::function<std::vector<std::string>()> linkTexts_;
  mutable std::mutex mu_;
  std::string last_;  // guarded by mu_
};

// The daemon's hub, over the toggle environment's control-plane link texts. The
// daemon's start puts it in system::SetServiceStatusHub's slot and runs its loop.
std::shared_ptr<ServiceStatusHub> DaemonServiceStatusHub();

}  // namespace vantle::service::event
