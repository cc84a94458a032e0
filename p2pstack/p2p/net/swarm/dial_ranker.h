// Dial ranking: in what order, and how long after a dial to a peer starts, each of the
// peer's addresses is dialled.
//
// DefaultDialRanker prefers QUIC over TCP, alternates IPv6 and IPv4 at the head of a
// list (happy eyeballs), gives private (LAN) addresses shorter delays than public ones
// (30 ms against 250 ms steps), holds relayed addresses 500 ms behind direct ones when
// there are direct ones, and puts addresses of no known kind (an unresolved DNS name)
// last, 1 s after the last ranked one. The result is grouped (private, IP, relay, the
// rest), not sorted by delay as a whole: the dial worker orders dials by delay itself.
// NoDelayDialRanker orders a list as one group of the default ranker with every delay
// zero (simultaneous connect, and hosts that must dial everything at once).
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/clock.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::swarm {

std::vector<network::AddrDelay> DefaultDialRanker(std::span<const multiaddr::Multiaddr> addrs);
std::vector<network::AddrDelay> NoDelayDialRanker(std::span<const multiaddr::Multiaddr> addrs);

// Has a "quic" or "quic-v1" component (WebTransport addresses do).
bool isQUICAddr(const multiaddr::Multiaddr& a);
// Lower is dialled first: the transport's kind in the high bits, an IPv4 weight, and
// the port in the low 16 bits.
uint64_t score(const multiaddr::Multiaddr& a);

}  // namespace p2p::swarm
