// The shared LAN subnets named in a neighbour's "lan" text, and the tunnel address of
// its "ip_addr" text: the keys under which a joined peer is classified. Both texts come
// from outside (the controller, the management interface), so anything is accepted
// and only well-formed networks come out. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantle::dataplane::forwarding {

// The IPv4 networks in CIDR form, in order of appearance, whose address is their
// network address (192.168.1.128/25, not 192.168.1.10/24 nor 999.1.1.0/99); any
// character but a letter, a digit or "_" separates them.
std::vector<std::string> LANSubnets(std::string_view lan);
// The part before the first "/" (the whole text without one).
std::string TunnelIPv4(std::string_view ipAddr);

}  // namespace vantle::dataplane::forwarding
