// Every event's decoding behind the request's: the input as a whole request, and as
// the data of each event that reads its data ("Profile-Use" and the data plane's
// payloads), against a table whose services answer at once. Nothing may crash, and a
// reply is always one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/dataPlane/forwarding/event_payloads.h"
#include "internal/eventReceiver/event_table.h"
#include "internal/eventSender/event_server.h"
#include "internal/eventSender/json_framing.h"
#include "internal/logger/logger.h"

namespace {

using json = nlohmann::json;
namespace fw = vantle::dataplane::forwarding;
namespace er = vantle::eventreceiver;

// Drops the decoded value and keeps just the outcome: an empty object for success, the error's
// message otherwise. Both are objects, so a decoding error passes the checks and only a crash or a
// malformed reply stops the run.
template <class T>
json Reply(const vantle::util::Result<T>& r) {
  return r ? json::object() : json{{"error", r.error().Message()}};
}

// The seven "DP-" names are the ones Table registers by hand; the other seven come from
// RegisterEvents. A name added there has to be added here too, or its data is reached only when
// the fuzzer spells the name itself.
const char* const kEvents[] = {"DP-NewJoinedPeer", "DP-RemoveJoinedPeer", "DP-AddForwardingRule",
                               "DP-RemoveForwardingRule", "DP-ExitNode", "DP-RouteToExitNode", "DP-UpdateTunAddr",
                               "Profile-Use", "CP-GetStatus", "Service-GetStatus", "Network-GetNATType",
                               "DeviceAuth-GetStatus", "DeviceAuth-Resend", "VantleAgent-Down"};

vantle::eventsender::Dispatcher& Table() {
  static vantle::eventsender::Dispatcher* d = [] {
    vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Panic);
    auto* t = new vantle::eventsender::Dispatcher();
    t->Register("DP-NewJoinedPeer", [](const json& d) { return Reply(fw::DecodePeerCfg(d)); });
    t->Register("DP-RemoveJoinedPeer", [](const json& d) { return Reply(fw::DecodePeerCfg(d)); });
    t->Register("DP-AddForwardingRule", [](const json& d) { return Reply(fw::DecodeForwardingRule(d)); });
    t->Register("DP-RemoveForwardingRule", [](const json& d) { return Reply(fw::DecodeForwardingRule(d)); });
    t->Register("DP-ExitNode", [](const json& d) { return Reply(fw::DecodeExitNode(d)); });
    t->Register("DP-RouteToExitNode", [](const json& d) { return Reply(fw::DecodeRouteToExit(d)); });
    t->Register("DP-UpdateTunAddr", [](const json& d) { return Reply(fw::DecodeTunAddr(d)); });
    er::Services s;
    s.controlPlaneStatus = [] { return std::optional<json>(json::object()); };
    s.useProfile = [](const std::string& name) -> vantle::util::Status {
      // Lets the input choose between the failing and the succeeding reply: an empty name fails,
      // any other succeeds.
      if (name.empty()) return vantle::util::Error::New("invalid profile name");
      return {};
    };
    s.serviceStatus = [] { return json{{"status", false}}; };
    s.detectNATType = [] { return vantle::network::NATType::Symmetric; };
    s.deviceAuth = [] { return vantle::deviceauth::Snapshot{}; };
    s.resend = [] {
      return vantle::util::Result<vantle::model::controller::MagicLinkResendResult>(
          vantle::model::controller::MagicLinkResendResult{});
    };
    s.shutdown = [] { return vantle::util::Status(); };
    er::RegisterEvents(*t, std::move(s));
    return t;
  }();
  return *d;
}

// No reply at all is accepted. Text that doesn't parse becomes a discarded value, which is not an
// object, so it aborts as well.
void CheckObject(const std::optional<std::string>& reply) {
  if (reply && !json::parse(*reply, nullptr, false).is_object()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckObject(Table().HandleRequest(text));
  json value = json::parse(text, nullptr, false);
  // Such input has already been through HandleRequest as a whole; the loop below needs a parsed
  // value to pass as data.
  if (value.is_discarded() || vantle::eventsender::JsonNestingDepth(text) > vantle::eventsender::kMaxRequestDepth) {
    return 0;
  }
  for (const char* e : kEvents) {
    // Hands the value straight to the event, without the trip through request text that the next
    // line adds.
    if (!Table().Handle(e, value).is_object()) std::abort();
    // Wrapping adds a nesting level, so a value right at the depth limit goes one over it here. By
    // default dump throws on invalid UTF-8; the replace handler keeps the harness itself from
    // failing that way.
    CheckObject(Table().HandleRequest(json{{"event", e}, {"data", value}}.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return 0;
}
