/*
 * Connects the service routes to internal/service and the service-status hub. One status route
 * answers once, the other hands its socket to the hub, which sends the status from then on.
 * Setting the toggle only queues the work and echoes the request; the outcome is read later
 * through the other toggle route.
 */
#include "api/features/service/service.h"

#include "internal/service/event/service_status_hub.h"
#include "internal/service/service.h"
#include "internal/webServer/handlers.h"
#include "model/json.h"

namespace vantle::api::features::service {
namespace {

namespace svc = vantle::service;
using webserver::Context;
using webserver::HandlerFunc;

}  // namespace

HandlerFunc Status() {
  return webserver::HubWebSocket(webserver::HubClients{
      [](system::WebSocketConnPtr c) { return svc::event::DaemonServiceStatusHub()->AddClient(std::move(c)); },
      [](system::WebSocketConnPtr c) { return svc::event::DaemonServiceStatusHub()->RemoveClient(std::move(c)); },
      "Status"});
}

HandlerFunc GetStatus() {
  return [](Context& c) {
    c.Reply(200, std::string(util::kJSONContentType), model::ToJson(svc::GetStatus()));
  };
}

HandlerFunc SetToggle() {
  return [](Context& c) {
    model::service::ServiceToggleInput in;
    if (!webserver::BindJSON(c, in)) return;
    if (auto st = svc::setToggleAsync(in.Enable, in.EnableOnBoot, false); !st) {
      return webserver::WriteReply(c, util::APITemplate(st.error(), ""));
    }
    // The two `true` values are `pending` and `status`: the request is accepted, not yet applied.
    // The empty last error does not show in the reply.
    const model::service::ServiceToggleOutput out{in.Enable, in.EnableOnBoot, true, true, ""};
    webserver::WriteReply(c, util::APITemplate({}, model::ToJson(out)));
  };
}

HandlerFunc GetToggle() {
  return [](Context& c) {
    svc::StoredToggle t = svc::GetToggle();
    // This is a failure to read the stored toggle, such as "record not found". A toggle that was
    // stored but failed to apply is no error here: its text travels in the output.
    if (t.error) return webserver::ReplyFailure(c, t.error);
    webserver::WriteReply(c, util::APITemplate({}, model::ToJson(t.output)));
  };
}

}  // namespace vantle::api::features::service
