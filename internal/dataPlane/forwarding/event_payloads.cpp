/*
 * Turns an event's JSON value into a typed payload or an error text. Peer configs and forwarding
 * rules go through the model's own text decoder, while the other payloads are first reduced to an
 * object whose members are checked one by one. Nothing here touches plane state, so a handler that
 * gets an error has changed nothing yet.
 */
#include "internal/dataPlane/forwarding/event_payloads.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dataPlane/forwarding/ipv4.h"
#include "model/json.h"

namespace vantle::dataplane::forwarding {

using json = nlohmann::json;

namespace {

// The value as JSON text again, as the handlers' decoding starts from it.
util::Result<std::string> Marshal(const json& data) {
  try {
    // dump throws when a string holds invalid UTF-8, and the catch below turns that into an
    // ordinary error result.
    return data.dump();
  } catch (const std::exception& e) {
    return util::Errorf("error marshalling data: {}", e.what());
  }
}

// A typed record from the value's text.
template <class T>
util::Result<T> DecodeRecord(const json& data, std::string_view what) {
  VTRY_ASSIGN(std::string text, Marshal(data));
  T out{};
  if (data.is_null()) return out;  // an absent `data` decodes into an all-zero record
  if (auto st = model::FromJson(text, out); !st) return util::Errorf("error unmarshalling {}: {}", what, st.error());
  return out;
}

// The value as a generic map (null: an empty one).
util::Result<json> DecodeMap(const json& data, std::string_view what) {
  // Only the failure matters here: a value that cannot be written as text is rejected before its
  // type is looked at.
  VTRY(Marshal(data));
  if (data.is_null()) return json::object();
  if (!data.is_object()) {
    return util::Errorf("error unmarshalling {} data: json: cannot unmarshal {} into an object", what,
                        data.type_name());
  }
  return data;
}

// Returns null for an absent key, since operator[] on a const object must not be used with a key
// that isn't there. The pointer is valid only while the object lives.
const json* Member(const json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

bool IsEmptyOrIPv4(std::string_view dns) { return dns.empty() || ParseIPv4(dns).has_value(); }

util::Result<model::dataplane::PeerCfg> DecodePeerCfg(const json& data) {
  return DecodeRecord<model::dataplane::PeerCfg>(data, "peer config");
}

util::Result<model::dataplane::ForwardingRule> DecodeForwardingRule(const json& data) {
  return DecodeRecord<model::dataplane::ForwardingRule>(data, "forwarding rule");
}

util::Result<ExitNodePayload> DecodeExitNode(const json& data) {
  VTRY_ASSIGN(json m, DecodeMap(data, "enable exit node"));
  const json* enable = Member(m, "enableExit");
  // An absent key fails with the same text as one of the wrong type, so a null `data`, decoded as
  // an empty object, ends here too.
  if (!enable || !enable->is_boolean()) return util::Error::New("enableExit must be a boolean");
  const json* ip = Member(m, "ipAddr");
  if (!ip || !ip->is_string()) return util::Error::New("ipAddr must be a string");
  return ExitNodePayload{enable->get<bool>(), ip->get<std::string>()};
}

util::Result<RouteToExitPayload> DecodeRouteToExit(const json& data) {
  VTRY_ASSIGN(json m, DecodeMap(data, "route to exit node"));
  const json* route = Member(m, "routeToExit");
  if (!route || !route->is_string()) return util::Error::New("routeToExit must be a string");
  const json* subnets = Member(m, "masqueradeSubnet");
  // Null counts as no list. Any other non-list rejects the whole payload, unlike a bad element
  // inside the list, which is reported through subnetsError further down.
  if (subnets && !subnets->is_null() && !subnets->is_array()) return util::Error::New("masqueradeSubnet must be a list");
  RouteToExitPayload out;
  out.routeToExit = route->get<std::string>();
  // A `dns` that is absent or not a string leaves the optional unset, while an empty string is
  // stored as a value.
  if (const json* dns = Member(m, "dns"); dns && dns->is_string()) {
    if (!IsEmptyOrIPv4(dns->get_ref<const std::string&>())) return util::Error::New("dns must be an IPv4 address");
    out.dns = dns->get<std::string>();
  }
  if (subnets && subnets->is_array()) {
    for (const json& s : *subnets) {
      if (!s.is_string()) {
        out.subnetsError = fmt::format(
            "error unmarshalling masquerade subnet data: json: cannot unmarshal {} into a list of texts", s.type_name());
        out.masqueradeSubnet.clear();
        break;
      }
      out.masqueradeSubnet.push_back(s.get<std::string>());
    }
  }
  return out;
}

util::Result<TunAddrPayload> DecodeTunAddr(const json& data) {
  VTRY_ASSIGN(json m, DecodeMap(data, "tun"));
  const json* ip = Member(m, "ipAddr");
  if (!ip || !ip->is_string()) return util::Error::New("ipAddr must be a string");
  return TunAddrPayload{ip->get<std::string>()};
}

}  // namespace vantle::dataplane::forwarding
