// Which addresses identify passes on: filterAddrs thins the addresses a peer announces
// by how the peer was reached, trimHostAddrList cuts the node's own list to the size
// budget of its message. Both rest on the loopback, private and public classes below.
//
// The classes are identify's own table, decided by the first component after any
// leading ip6zone components:
//   loopback  ip4 127.0.0.0/8, ip6 ::1; never a name
//   private   ip4 127/8, 10/8, 100.64/10, 172.16/12, 192.168/16, 169.254/16;
//             ip6 ::1, fc00::/7, fe80::/10; the name "localhost" or one under ".localhost"
//   public    ip4 outside the private ranges and outside 0/8, 192.0.0.0/26, 192.0.2/24,
//             192.88.99/24, 198.18/15, 198.51.100/24, 203.0.113/24, 224/4, 240/4 and
//             255.255.255.255; ip6 in 2000::/3 outside ff00::/8 and 2001:db8::/32, or in
//             the NAT64 prefixes 64:ff9b:1::/48 and 64:ff9b::/96; any name that is not
//             a localhost name and not under .in-addr.arpa, .ip6.arpa, .invalid,
//             .home.arpa, .local or .test
// They differ from multiaddr/addr_class.h (which follows the IANA registries) on
// link-local, NAT64 and some special-use names; identify, AutoNAT and the relay code
// use these.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::identify {

bool IsLoopbackAddr(const multiaddr::Multiaddr& m);
bool IsPrivateAddr(const multiaddr::Multiaddr& m);
bool IsPublicAddr(const multiaddr::Multiaddr& m);

// The addresses to keep, in input order, given the remote address over which they
// arrived: everything from a loopback peer, all but loopback ones from a private one,
// only public ones from a public one, everything from an address in no class.
std::vector<multiaddr::Multiaddr> filterAddrs(std::span<const multiaddr::Multiaddr> addrs,
                                              const multiaddr::Multiaddr& remote);

// The list unchanged when its binary sizes add up to at most `budget`; otherwise the
// best-scored prefix that fits (public before private before loopback, then by
// transport: quic-v1, tcp, wss, webtransport, webrtc-direct), equal scores in input
// order, cut at the first address that would overflow.
std::vector<multiaddr::Multiaddr> trimHostAddrList(std::vector<multiaddr::Multiaddr> addrs, size_t budget);

// True when some address of `list` has the same sequence of protocol codes as `a`.
bool HasConsistentTransport(const multiaddr::Multiaddr& a, std::span<const multiaddr::Multiaddr> list);

}  // namespace p2p::identify
