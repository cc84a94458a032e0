// Which of a peer's addresses a dial tries: the peer store's addresses, resolved
// (dnsaddr names recursively, then transport-specific forms, then dns names), stripped
// of their "/p2p" ending, sorted without duplicates and filtered: addresses that no
// transport dials, that a better address on the same IP and port hides, that
// black-hole detection blocks, that are unspecified, our own or IPv6 link-local, or
// that the gater refuses. Each refusal, except the silent ones (unspecified,
// link-local, hidden), is reported as a TransportError.
//
// The functions take the parts of the swarm they consult as DialAddrSources, so they
// hold no state and run in the caller's task (the peer's dial worker, which handles
// nothing else while the look-ups run). Blocking: AddrsForDial and ResolveAddrs wait
// for DNS look-ups; the filters return at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "p2pstack/core/connmgr/gater.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::swarm {

// At most this many addresses leave a resolving step; dnsaddr names are followed this
// deep; what survives stays in the peer store at least this long.
inline constexpr int kMaxResolvedAddrs = 100;
inline constexpr int kMaxDNSAddrRecursion = 4;
inline constexpr vantle::util::Duration kDialAddrTTL = std::chrono::minutes(2);

// The parts of the swarm that address preparation consults. Unset optional parts
// allow everything.
struct DialAddrSources {
  // The transport that dials an address, or null (the swarm's TransportForDialing).
  std::function<std::shared_ptr<transport::Transport>(const multiaddr::Multiaddr&)> transport_for_dialing;
  // The node's interface listen addresses; optional (an error leaves none).
  std::function<vantle::util::Result<std::vector<multiaddr::Multiaddr>>()> interface_listen_addresses;
  // Black-hole detection: (allowed, blocked); optional.
  std::function<std::pair<std::vector<multiaddr::Multiaddr>, std::vector<multiaddr::Multiaddr>>(
      std::vector<multiaddr::Multiaddr>)>
      black_hole_filter;
  std::shared_ptr<connmgr::ConnectionGater> gater;  // optional
  std::shared_ptr<network::MultiaddrDNSResolver> resolver;
  // The peer store: a peer's addresses, and adding addresses with a lifetime (which
  // never shortens a longer one).
  std::function<std::vector<multiaddr::Multiaddr>(const peer::ID&)> peer_addrs;
  std::function<void(const peer::ID&, std::span<const multiaddr::Multiaddr>, vantle::util::Duration)>
      add_peer_addrs;
};

// What AddrsForDial returns: the addresses to dial, the refused addresses' errors
// (TransportError values, in the order found) and, when nothing is left, the reason.
struct DialAddrs {
  std::vector<multiaddr::Multiaddr> addrs;
  std::vector<vantle::util::Error> addr_errs;
  vantle::util::Error err;  // ErrNoAddresses or ErrNoGoodAddresses
};

// A peer's addresses to dial; with the context's force-direct mark only those of
// transports that are not proxies. The kept ones go back to the peer store for
// kDialAddrTTL.
DialAddrs AddrsForDial(const vantle::util::ContextPtr& ctx, const DialAddrSources& src, const peer::ID& p);

// Whether the filters keep the address (black-hole detection counts the question).
bool CanDial(const DialAddrSources& src, const peer::ID& p, const multiaddr::Multiaddr& addr);

// One step of resolution: whether it handles an address, and its resolver, which
// gets the room left in the output.
struct ResolverStep {
  std::function<bool(const multiaddr::Multiaddr&)> handles;
  std::function<vantle::util::Result<std::vector<multiaddr::Multiaddr>>(
      const vantle::util::ContextPtr&, const multiaddr::Multiaddr&, int outputLimit)>
      resolve;
};
struct ResolveErr {
  multiaddr::Multiaddr addr;
  vantle::util::Error err;
};
// Runs the steps in turn, each over the previous one's output. Addresses a step does
// not handle pass unchanged; once the output holds `limit` addresses the step stops
// and drops the rest of its input.
std::pair<std::vector<multiaddr::Multiaddr>, std::vector<ResolveErr>> ChainResolvers(
    const vantle::util::ContextPtr& ctx, std::vector<multiaddr::Multiaddr> addrs, int limit,
    std::span<const ResolverStep> steps);

// dnsaddr, transport-skip, transport-resolve and DNS steps over the addresses (at most
// kMaxResolvedAddrs), failures logged, set-aside addresses appended, "/p2p" endings
// stripped.
std::vector<multiaddr::Multiaddr> ResolveAddrs(const vantle::util::ContextPtr& ctx, const DialAddrSources& src,
                                               const peer::ID& p, std::vector<multiaddr::Multiaddr> addrs);

// The kept addresses in input order and the refusals' TransportErrors.
std::pair<std::vector<multiaddr::Multiaddr>, std::vector<vantle::util::Error>> FilterKnownUndialables(
    const DialAddrSources& src, const peer::ID& p, std::vector<multiaddr::Multiaddr> addrs);

// Drops WebTransport and QUIC draft-29 addresses whose IP and UDP port a QUIC v1
// address has, and WebSocket addresses whose IP and TCP port a plain TCP address has.
std::vector<multiaddr::Multiaddr> FilterLowPriorityAddresses(std::vector<multiaddr::Multiaddr> addrs);

struct IPPort {
  std::vector<uint8_t> ip;  // 4 or 16 bytes as the address has them (mapped IPv4 stays IPv6)
  uint16_t port = 0;
  friend bool operator==(const IPPort&, const IPPort&) = default;
};
// The address's IP (after leading ip6zone components) and the value of its `port`
// component. Errors: "multiaddr does not start with an IP address", the component's
// absence, "failed to parse IP %s".
vantle::util::Result<IPPort> AddrPort(const multiaddr::Multiaddr& addr, uint64_t port);

// Sorted component by component (binary forms, byte-wise; a leading part first),
// duplicates removed.
std::vector<multiaddr::Multiaddr> SortUnique(std::vector<multiaddr::Multiaddr> addrs);
std::vector<multiaddr::Multiaddr> StripP2PComponent(std::vector<multiaddr::Multiaddr> addrs);
bool StartsWithDNSADDR(const multiaddr::Multiaddr& addr);
bool StartsWithDNSComponent(const multiaddr::Multiaddr& addr);
// Dialled by a transport that is not a proxy (false without a transport).
bool NonProxyAddr(const DialAddrSources& src, const multiaddr::Multiaddr& addr);

}  // namespace p2p::swarm
