/*
 * Turns JSON requests from the event socket into calls on the service functions and turns their
 * results back into JSON replies. RegisterEvents moves the services into one shared, constant
 * object, and each handler keeps a reference to it, so the functions live as long as a handler
 * that may call them. Failures are returned as ordinary replies with a text under "error", not
 * thrown.
 */
#include "internal/eventReceiver/event_table.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/eventSender/event_server.h"
#include "internal/logger/logger.h"

namespace vantle::eventreceiver {
namespace {

using json = nlohmann::json;

logger::Entry Log(const char* fn) { return logger::With({{"module", "event"}, {"fn", fn}}); }

json Ok() { return json{{"error", ""}}; }
json Fail(std::string text) { return json{{"error", std::move(text)}}; }

json ProfileUse(const Services& s, const json& data) {
  // A request without "data" arrives here as JSON null, because the dispatcher passes a null value
  // in its place, so it gets this error and not the one about the name.
  if (!data.is_object()) return Fail("invalid data format");
  auto name = data.find("name");
  // Only presence and type are checked. An empty name passes, and useProfile decides what becomes
  // of it.
  if (name == data.end() || !name->is_string()) return Fail("profile name is required");
  const std::string& n = name->get_ref<const std::string&>();
  if (auto st = s.useProfile(n); !st) return Fail(st.error().Message());
  json reply = Ok();
  reply["status"] = true;
  reply["message"] = fmt::format("Switched to profile '{}' successfully", n);
  return reply;
}

json DeviceAuthStatus(const deviceauth::Snapshot& snap) {
  json reply = Ok();
  reply["negotiated"] = snap.Negotiated;
  reply["state"] = snap.State;
  reply["required"] = snap.Required;
  reply["data_plane_allowed"] = snap.DataPlaneAllowed;
  reply["session_id"] = snap.SessionID;
  reply["email"] = snap.Email;
  reply["magic_link_sent"] = snap.MagicLinkSent;
  reply["resend_available_in_seconds"] = snap.ResendAvailableInSeconds;
  // A default WallTime means there is no verification time. The key is then left out, so a client
  // must test for its presence.
  if (snap.VerifiedAt != util::WallTime{}) reply["verified_at"] = deviceauth::FormatRFC3339(snap.VerifiedAt);
  return reply;
}

// Failure has two levels. If the call itself fails, the reply holds "error" alone; if it succeeds,
// all five keys are sent and "error" carries whatever text the result holds.
json Resend(const Services& s) {
  auto r = s.resend();
  if (!r) return Fail(r.error().Message());
  return json{{"status", r->Status},
              {"result", r->Result},
              {"email", r->Email},
              {"retry_after_seconds", r->RetryAfterSeconds},
              {"error", r->Error}};
}

json Down(const Services& s) {
  Log("handle_event").Info("VantleAgent-Down event received, sending shutdown signal");
  if (auto st = s.shutdown(); !st) {
    // The real cause goes only to the debug log; the client gets the fixed text below.
    Log("handle_event").Debugf("failed to find process: {}", st.error().Message());
    return Fail("failed to find process");
  }
  return Ok();
}

}  // namespace

void RegisterEvents(eventsender::Dispatcher& d, Services services) {
  // Handlers are stored as copyable functions, so they share one Services through the pointer
  // instead of each copying all its members.
  auto s = std::make_shared<const Services>(std::move(services));
  d.Register("CP-GetStatus", [s](const json&) {
    auto status = s->controlPlaneStatus();
    // No value means there is no control plane, which the client sees as an error; otherwise the
    // map is passed on without an added "error" key.
    return status ? std::move(*status) : Fail("control plane is not enabled");
  });
  d.Register("Profile-Use", [s](const json& data) { return ProfileUse(*s, data); });
  d.Register("Service-GetStatus", [s](const json&) { return s->serviceStatus(); });
  d.Register("Network-GetNATType", [s](const json&) {
    json reply = Ok();
    reply["nat_type"] = std::string(network::NATTypeText(s->detectNATType()));
    return reply;
  });
  d.Register("DeviceAuth-GetStatus", [s](const json&) { return DeviceAuthStatus(s->deviceAuth()); });
  d.Register("DeviceAuth-Resend", [s](const json&) { return Resend(*s); });
  d.Register("VantleAgent-Down", [s](const json&) { return Down(*s); });
}

}  // namespace vantle::eventreceiver
