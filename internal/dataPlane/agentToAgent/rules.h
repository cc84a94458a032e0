// What a neighbour may ask of this agent, and which values it may hand over.
//
// Requests that read stay open to every stored neighbour; those that change this agent
// are served only for its administrators (the configuration's agent_to_agent
// admin_peers). No neighbour touches a service proxy: an edit may change a service's
// whitelist mark and nothing else.
//
// Values from neighbours (requests and announcements alike) are checked before they
// are acted on or stored: device names, tunnel modes, the route to an exit node and
// LAN subnets. Each check returns the reason of a refusal, or no error.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "model/dataplane.h"
#include "platform/ip.h"

namespace vantle::dataplane::agenttoagent {

namespace md = vantle::model::dataplane;

struct RequestKind;

inline constexpr size_t kMaxDeviceNameChars = 63;
inline constexpr size_t kMaxLANSubnets = 32;
inline constexpr int kMinLANSubnetBits = 8;

// No error when `peer` may send a request of `kind`; else "permission denied: peer %s
// may not %s" (the peer, the type).
util::Status MayServe(const RequestKind& kind, std::string_view peer, const std::vector<std::string>& adminPeers);

// 1 to 63 characters of UTF-8 text, none of them a control character.
util::Status CheckDeviceName(std::string_view name);
// "high_throughput" or "low_latency".
util::Status CheckTunnelMode(std::string_view mode);
// DNS empty or an IPv4 address; every subnet an IPv4 CIDR; the exit node's address an
// IPv4 address, empty only when disabled. When enabled and `neighbourTunnelIPs` is
// given (bare IPv4 texts), the exit node must be one of them.
util::Status CheckRouteToExit(const md::RouteToExitInput& in, const std::vector<std::string>* neighbourTunnelIPs);

// One LAN subnet: an IPv4 CIDR of prefix length 8 or more, outside the overlay's
// 100.64.0.0/10, loopback, link-local and multicast.
util::Status CheckLANSubnet(std::string_view subnet);
// A sharing request for this agent: at most 32 subnets, each passing CheckLANSubnet.
util::Status CheckLANSubnetSharing(const std::vector<md::LANSubnet>& list);

// A neighbour's announced subnets: those that fail CheckLANSubnet, that overlap one of
// this agent's own interface networks, or that come past the 32nd are dropped; the
// reasons of the drops go to `dropped`.
std::vector<md::LANSubnet> FilterAnnouncedSubnets(const std::vector<md::LANSubnet>& list,
                                                  const std::vector<platform::IPNet>& ownNetworks,
                                                  std::vector<std::string>& dropped);

// The edit a neighbour asked for, made from the stored service: only the whitelist mark
// comes from the request. Any other difference (name, type, user name, listen address,
// proxy switch, HTTPS, proxy port) is refused, as is a service that is not listed.
util::Result<md::Service> WhitelistOnlyEdit(const std::vector<md::Service>& current, const md::Service& requested);

}  // namespace vantle::dataplane::agenttoagent
