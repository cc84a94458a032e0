// The event socket's request decoding with every "DP-" payload decoder behind it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/dataPlane/forwarding/event_payloads.h"
#include "internal/eventSender/event_server.h"
#include "internal/eventSender/json_framing.h"

namespace {

using json = nlohmann::json;
namespace fw = vantle::dataplane::forwarding;

// Folds a decoder's result into the reply a handler gives: an empty object on success, an "error"
// object with the message otherwise. The decoded value is dropped, because only the decoding is
// exercised.
template <class T>
json Reply(const vantle::util::Result<T>& r) {
  return r ? json::object() : json{{"error", r.error().Message()}};
}

// Built on the first call and reused for every later input, so registration costs nothing per run.
// The table is allocated with new and never deleted, so no destructor runs at exit.
vantle::eventsender::Dispatcher& Table() {
  static vantle::eventsender::Dispatcher* d = [] {
    auto* t = new vantle::eventsender::Dispatcher();
    t->Register("DP-NewJoinedPeer", [](const json& d) { return Reply(fw::DecodePeerCfg(d)); });
    t->Register("DP-AddForwardingRule", [](const json& d) { return Reply(fw::DecodeForwardingRule(d)); });
    t->Register("DP-ExitNode", [](const json& d) { return Reply(fw::DecodeExitNode(d)); });
    t->Register("DP-RouteToExitNode", [](const json& d) { return Reply(fw::DecodeRouteToExit(d)); });
    t->Register("DP-UpdateTunAddr", [](const json& d) { return Reply(fw::DecodeTunAddr(d)); });
    return t;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A view of the fuzzer's own bytes, without a copy or a terminating zero: the size alone marks
  // the end.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)Table().HandleRequest(text);
  // The same bytes as the data of every event.
  json value = json::parse(text, nullptr, false);
  // With exceptions off, a failed parse yields a discarded value. Depth is checked here because
  // Handle takes a value that is already parsed.
  if (!value.is_discarded() && vantle::eventsender::JsonNestingDepth(text) <= vantle::eventsender::kMaxRequestDepth) {
    for (const char* e : {"DP-NewJoinedPeer", "DP-AddForwardingRule", "DP-ExitNode", "DP-RouteToExitNode",
                          "DP-UpdateTunAddr"}) {
      (void)Table().Handle(e, value);
    }
  }
  return 0;
}
