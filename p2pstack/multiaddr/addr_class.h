// Address classes of multiaddresses: loopback, private, public, and the unspecified
// and link-local tests that dialling filters on.
//
// Only the first component decides, after any leading "ip6zone" components: an ip4 or
// ip6 value is classified by platform::IPAddr (RFC 6890 ranges; 100.64.0.0/10 is
// private), a dns, dns4, dns6 or dnsaddr name by the localhost and special-use names
// of RFC 6761 and RFC 8375. An address whose first such component is anything else is
// in no class. The classes overlap (loopback addresses are private) and do not cover
// everything (documentation addresses are neither private nor public).
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::multiaddr {

// Loopback: an ip4 value in 127.0.0.0/8 or the ip6 value ::1. Never a name.
bool IsIPLoopback(const Multiaddr& m);
// An ip4 or ip6 value of all zeros (0.0.0.0, ::).
bool IsIPUnspecified(const Multiaddr& m);
// An ip6 value in fe80::/10.
bool IsIP6LinkLocal(const Multiaddr& m);
// Private: an IP value that is private, loopback or link-local, or the name
// "localhost" or one ending in ".localhost".
bool IsPrivateAddr(const Multiaddr& m);
// Public: a publicly routable IP value (IPAddr::IsPublic), or a name that is neither a
// localhost name nor under a special-use domain.
bool IsPublicAddr(const Multiaddr& m);

// Names, compared without regard to ASCII case and to one trailing dot (the absolute
// form "localhost." is the same name).
// "localhost" or a name under ".localhost".
bool IsLocalhostName(std::string_view name);
// A name under "in-addr.arpa", "ip6.arpa", "invalid", "home.arpa", "local" or "test":
// names that never resolve through the global DNS.
bool IsSpecialUseName(std::string_view name);

}  // namespace p2p::multiaddr
