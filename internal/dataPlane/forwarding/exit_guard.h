// The exit node's address policy: where a peer's packet may be sent from this host's
// own sockets, and whether its source belongs to the peer that sent it. Pure functions
// of their arguments; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip.h"

namespace vantle::dataplane::forwarding {

// Drop reasons of the exit node, counted and logged through its DropLog.
inline constexpr std::string_view kDropExitRefused = "exit_refused";
inline constexpr std::string_view kDropExitForeignSource = "exit_foreign_source";
inline constexpr std::string_view kDropExitMalformed = "exit_malformed";
inline constexpr std::string_view kDropExitFlowLimit = "exit_flow_limit";
inline constexpr std::string_view kDropExitNoPlane = "exit_no_plane";

struct ExitPolicy {
  // The tunnel network of the plane that handed the packet over, if it has one.
  std::optional<platform::IPNet> tunnel_network;
  // Private (RFC 1918) ranges the owner lets the exit reach ("exit_allow_subnets").
  std::span<const platform::IPNet> allow_subnets;
  // Every address of this host's interfaces.
  std::span<const uint32_t> host_addresses;
};

// True when the exit must not send to `dst`: this network (0/8), loopback, link-local,
// multicast, the limited broadcast and the other reserved blocks, this host's own
// addresses, the overlay prefixes (the plane's tunnel network and 100.64.0.0/10), and
// the private ranges of RFC 1918 unless one of `allow_subnets` holds the address. The
// allow list opens only private ranges: it never reopens the others.
bool ExitRefuses(uint32_t dst, const ExitPolicy& policy);

// This host's IPv4 interface addresses.
std::vector<uint32_t> ReadHostAddresses();

}  // namespace vantle::dataplane::forwarding
