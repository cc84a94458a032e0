/*
 * Encodes a hole-punching event's payload as compact JSON text, with one visitor branch for each
 * payload type. The objects are ordered_json, which keeps keys in the order they are assigned, so
 * moving an assignment changes the output.
 */
#include "p2pstack/p2p/protocol/holepunch/event_json.h"

#include <nlohmann/json.hpp>

#include "util/overloaded.h"

namespace p2p::holepunch {

namespace {

using ordered = nlohmann::ordered_json;

int64_t Nanos(vantle::util::Duration d) { return static_cast<int64_t>(d.count()); }

// Shared by the two dial outcomes, so both have the same shape. The key "EllapsedTime" matches the
// record's own spelling, and readers look it up by name.
ordered Outcome(bool success, vantle::util::Duration elapsed, const std::string& error) {
  ordered j;
  j["Success"] = success;
  j["EllapsedTime"] = Nanos(elapsed);
  if (!error.empty()) j["Error"] = error;
  return j;
}

}  // namespace

std::string EvtJSON(const decltype(Event::Evt)& evt) {
  ordered j = std::visit(
      vantle::util::Overloaded{
          [](const DirectDialEvt& e) { return Outcome(e.Success, e.EllapsedTime, e.Error); },
          [](const EndHolePunchEvt& e) { return Outcome(e.Success, e.EllapsedTime, e.Error); },
          [](const ProtocolErrorEvt& e) {
            ordered o;
            // Written even when empty, unlike the error of a dial outcome.
            o["Error"] = e.Error;
            return o;
          },
          [](const StartHolePunchEvt& e) {
            ordered o;
            // Assigned before the loop so that an empty list is encoded as [] and the key is still
            // present.
            o["RemoteAddrs"] = ordered::array();
            for (const auto& a : e.RemoteAddrs) o["RemoteAddrs"].push_back(a);
            o["RTT"] = Nanos(e.RTT);
            return o;
          },
          [](const HolePunchAttemptEvt& e) {
            ordered o;
            o["Attempt"] = e.Attempt;
            return o;
          },
      },
      evt);
  // Error texts come from peers and sockets: bytes that are not UTF-8 become U+FFFD
  // instead of failing the encoding.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace p2p::holepunch
