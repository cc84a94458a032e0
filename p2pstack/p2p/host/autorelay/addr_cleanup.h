// The clean-up of a relay's address list before the node builds its relayed addresses
// from it: relayed addresses, private addresses and addresses in no class are dropped,
// and when the relay announces one host address on many ports (an "address explosion",
// typical of a NAT that maps each connection to a new port) only the ports worth
// advertising survive: those its private addresses also use, or the default ports.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::autorelay {

// Ports kept in an explosion even when no private address uses them.
inline constexpr uint16_t kDefaultKeptPorts[] = {4001, 4002};

// The relay's public addresses, thinned out where they explode; private addresses only
// lend their ports. The order of the result is unspecified when an explosion was cut.
std::vector<multiaddr::Multiaddr> cleanupAddressSet(std::span<const multiaddr::Multiaddr> addrs);

// The address with its tcp and udp values replaced by the protocol names, and the port
// of the last such component (0 without one): /ip4/192.0.2.1/udp/4001/quic-v1 gives
// "/192.0.2.1/udp/quic-v1" and 4001.
std::pair<std::string, uint16_t> addrKeyAndPort(const multiaddr::Multiaddr& a);

// True when two addresses share a key but not a port.
bool hasAddrsplosion(std::span<const multiaddr::Multiaddr> addrs);

// Per key, the public addresses on a private port or a default port; a key with one
// address, or with none that qualifies, keeps all of its addresses.
std::vector<multiaddr::Multiaddr> sanitizeAddrsplodedSet(std::span<const multiaddr::Multiaddr> pub,
                                                         std::span<const multiaddr::Multiaddr> priv);

}  // namespace p2p::autorelay
