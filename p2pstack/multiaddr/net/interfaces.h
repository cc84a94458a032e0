// This host's interface addresses as multiaddresses, and the expansion of listen
// addresses on an unspecified IP (0.0.0.0, ::) into one address per interface address,
// which is what a node announces for a wildcard listener. Safe from any thread.
#pragma once

#include <span>
#include <vector>

#include "util/result.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::manet {

// Every interface address of the calling thread's network namespace as "/ip4/<a>" or
// "/ip6/<a>", loopback and link-local ones included, in the kernel's order.
vantle::util::Result<std::vector<multiaddr::Multiaddr>> InterfaceMultiaddrs();

// Each listen address whose first component is an unspecified IP, replaced by one
// address per interface address of the same family (IPv6 link-local ones excluded)
// followed by the rest of the listen address; other addresses unchanged, in order.
// Fails with "failed to resolve unspecified addresses: %s" (the listen addresses)
// when nothing results.
vantle::util::Result<std::vector<multiaddr::Multiaddr>> ResolveUnspecifiedAddresses(
    std::span<const multiaddr::Multiaddr> listen, std::span<const multiaddr::Multiaddr> ifaces);

}  // namespace p2p::manet
