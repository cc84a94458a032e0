// The service-status hub as its senders see it: the control plane's link check, its
// teardown and the inventory report tell it the controller link's status text, and the
// hub's WebSocket clients see {"status": true} unless the text is "offline". The daemon's
// start fills the one process-wide slot; while it is empty, sends go nowhere.
//
// Thread safety: the slot may be set and read from any thread; implementations take
// Send and LastStatus from any thread.
#pragma once

#include <memory>
#include <string>

namespace vantle::system {

class ServiceStatusHub {
 public:
  virtual ~ServiceStatusHub() = default;
  virtual std::string LastStatus() const = 0;
  // Records `status` as the last status and offers it to the clients.
  virtual void Send(const std::string& status) = 0;
};

void SetServiceStatusHub(std::shared_ptr<ServiceStatusHub> hub);
// The hub in the slot; null when none.
std::shared_ptr<ServiceStatusHub> CurrentServiceStatusHub();

}  // namespace vantle::system
