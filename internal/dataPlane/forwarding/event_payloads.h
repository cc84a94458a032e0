// The payloads of the data plane's "DP-" events, decoded from the request's `data`
// value as the handlers read them: absent keys give zero values, unknown keys are
// ignored, a known key of the wrong JSON type is the handler's error text (the Result's
// message is the reply's "error").
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"
#include "model/dataplane.h"

namespace vantle::dataplane::forwarding {

struct ExitNodePayload {
  bool enableExit = false;
  std::string ipAddr;  // checked to be a text; not used
};

struct RouteToExitPayload {
  std::string routeToExit;
  std::optional<std::string> dns;  // nullopt: keep the plane's
  std::vector<std::string> masqueradeSubnet;
  // Set when the list holds something other than texts: the route and DNS are still
  // applied, the subnets not, and this is the reply's error.
  std::string subnetsError;
};

struct TunAddrPayload {
  std::string ipAddr;
};

util::Result<model::dataplane::PeerCfg> DecodePeerCfg(const nlohmann::json& data);
util::Result<model::dataplane::ForwardingRule> DecodeForwardingRule(const nlohmann::json& data);
util::Result<ExitNodePayload> DecodeExitNode(const nlohmann::json& data);
// "dns" must be empty or an IPv4 literal, else "dns must be an IPv4 address".
util::Result<RouteToExitPayload> DecodeRouteToExit(const nlohmann::json& data);
util::Result<TunAddrPayload> DecodeTunAddr(const nlohmann::json& data);

// True for an empty text or a dotted-quad IPv4 literal.
bool IsEmptyOrIPv4(std::string_view dns);

}  // namespace vantle::dataplane::forwarding
