// The inputs of the data-plane routes before any operation sees them: the path and
// query values, the relay record whose missing keys keep the stored values, and the
// value rules of addresses, subnets and LAN lists that flow into routes, the resolver
// and neighbours' settings.
//
// Each check returns the reason of a refusal (answered as ErrorMsg), or no error.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "model/dataplane.h"

namespace vantle::api::features::dataplane {

namespace md = vantle::model::dataplane;

// The query parameter "refresh": exactly "true" or "1".
bool RefreshFlag(std::string_view value);

// "enable" or "disable"; else "invalid status: %s".
util::Status CheckStatusValue(std::string_view status);

// The relay record with the keys the body held: a missing identification list or rate
// limit keeps the stored one.
struct RelayAddrsRequest {
  md::SelfOwnRelayAddrsInput in;
  bool hasIdentification = false;
  bool hasRateLimit = false;
};
// The decoder's error text as BindJSON gives it.
util::Result<RelayAddrsRequest> DecodeRelayAddrs(std::string_view body);

// Cuts a prefix length off `exit_node.ip` ("10.0.0.2/24" gives "10.0.0.2"); the rest
// must be empty or an IPv4 address ("invalid exit node ip: %s").
util::Status PrepareRouteToExit(md::RouteToExitInput& in);

// A node or neighbour record: its DNS server empty or an IPv4 address, its tunnel
// address empty or an IPv4 address (with or without prefix length), its exit node
// empty or an IPv4 address, each LAN subnet a shareable IPv4 network.
util::Status CheckNode(const md::Node& node);
util::Status CheckNodes(const std::vector<md::Node>& nodes);

// Subnets routed to the exit node: IPv4 CIDR texts.
util::Status CheckSubnets(const std::vector<std::string>& subnets);

// The MTU as the store takes it: the value clamped to int (the store refuses anything
// outside its range, so a huge value cannot wrap into it).
int MTUValue(std::int64_t mtu);

}  // namespace vantle::api::features::dataplane
