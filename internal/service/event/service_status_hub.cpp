/*
 * Turns status texts into small JSON messages and offers them to the broadcast loop that Run
 * drives. AddClient and outside callers share Send, so a new client's status also becomes the one
 * LastStatus returns.
 */
#include "internal/service/event/service_status_hub.h"

#include "internal/service/service.h"

namespace vantle::service::event {

bool IsConnectedText(std::string_view text) { return !text.empty() && text != "offline"; }

std::string StatusMessage(std::string_view text) {
  return IsConnectedText(text) ? R"({"status":true})" : R"({"status":false})";
}

ServiceStatusHub::ServiceStatusHub(std::function<std::vector<std::string>()> linkTexts)
    : linkTexts_(std::move(linkTexts)) {}

std::string ServiceStatusHub::LastStatus() const {
  std::lock_guard lock(mu_);
  return last_;
}

void ServiceStatusHub::Send(const std::string& status) {
  {
    // Held for the copy alone, so LastStatus does not wait while the offer below does.
    std::lock_guard lock(mu_);
    last_ = status;
  }
  (void)Hub.OfferBroadcast(StatusMessage(status));
}

void ServiceStatusHub::Run(util::ContextPtr ctx) { Hub.Run(std::move(ctx)); }

std::string ServiceStatusHub::CurrentText() const {
  std::string text = "offline";
  if (!linkTexts_) return text;
  for (std::string& t : linkTexts_()) {
    // The last non-empty text wins: "offline", "", "relay" gives "relay".
    if (!t.empty()) text = std::move(t);
  }
  return text;
}

bool ServiceStatusHub::AddClient(system::WebSocketConnPtr conn) {
  if (!Hub.OfferRegister(std::move(conn))) return false;
  // Sent after the registration, so the new client is among the receivers.
  Send(CurrentText());
  return true;
}

bool ServiceStatusHub::RemoveClient(system::WebSocketConnPtr conn) { return Hub.OfferUnregister(std::move(conn)); }

std::shared_ptr<ServiceStatusHub> DaemonServiceStatusHub() {
  // Never freed, so the hub outlives static destruction; the environment is read on each call.
  static auto* hub = new std::shared_ptr<ServiceStatusHub>(std::make_shared<ServiceStatusHub>([] {
    auto env = CurrentEnvironment();
    return env.controlPlaneLinkTexts ? env.controlPlaneLinkTexts() : std::vector<std::string>{};
  }));
  return *hub;
}

}  // namespace vantle::service::event
