// The data plane's event handlers: what the local event socket's "DP-" events change
// on a running plane. Each takes the request's `data` value, decodes it (absent keys
// give zero values, unknown keys are ignored, a known key of the wrong JSON type is
// the handler's error) and returns {} on success or {"error": text}. They store
// nothing: keeping the database in step is the sender's work.
//
// Thread safety: any number may run at once, beside every task of the plane; each
// relies on the locks of what it calls. EventRouteToExitNode writes the exit route and
// its DNS under Routes.routeToExitMu and the masquerade subnets under CfgMux.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "model/dataplane.h"

namespace vantle::dataplane::forwarding {

class DataPlane;

nlohmann::json EventNewJoinedPeer(DataPlane& p, const nlohmann::json& data);
nlohmann::json EventRemoveJoinedPeer(DataPlane& p, const nlohmann::json& data);
nlohmann::json EventAddForwardingRule(DataPlane& p, const nlohmann::json& data);
nlohmann::json EventRemoveForwardingRule(DataPlane& p, const nlohmann::json& data);
nlohmann::json EventExitNode(DataPlane& p, const nlohmann::json& data);
nlohmann::json EventRouteToExitNode(DataPlane& p, const nlohmann::json& data);
nlohmann::json EventUpdateTunAddr(DataPlane& p, const nlohmann::json& data);
// One entry per joined peer (keyed by peer ID) and "_self"; `data` is not read.
nlohmann::json EventGetStatus(DataPlane& p, const nlohmann::json& data);

// "Offline" for an offline link, "Good" within 100 ms latency and 30 ms jitter (both
// inclusive), else "Bad" (a value that is not a number included).
std::string LinkQuality(std::string_view status, double latency, double jitter);
// A joined peer's status entry from its link record, with its stored device
// information and previous-day traffic.
model::dataplane::NeighborStatus NeighborStatusOf(const std::string& peer, const model::dataplane::LinkStatus& link);
// The address part of a tunnel address ("10.0.0.1/24" gives "10.0.0.1").
std::string AddressPart(std::string_view ipAddr);

}  // namespace vantle::dataplane::forwarding
