// The allow-list: IP networks whose connections may use the allow-listed system and
// transient scopes when the ordinary ones are full. A network is open to every peer,
// or to one peer when its address ends in a p2p component. An IPv4 address written in
// IPv4-mapped IPv6 form counts as that IPv4 address.
//
// Thread safety: every operation may be called from any thread; Add and Remove take
// the lock exclusively, the questions share it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "util/result.h"
#include "platform/ip.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::rcmgr {

class Allowlist {
 public:
  // Opens the network of `addr` (/ip4/192.0.2.0/ipcidr/24, /ip6/2001:db8::1, either
  // followed by /p2p/<peer> for that peer only); components after the network
  // (transport, port) are ignored. The same network may be added twice.
  vantle::util::Status Add(const multiaddr::Multiaddr& addr);
  // Removes one entry equal to the network of `addr`, if there is one; no error once
  // the address was understood.
  vantle::util::Status Remove(const multiaddr::Multiaddr& addr);
  // Whether any entry, for any peer, holds the IP of `addr`. An address whose first
  // component (after ip6zone ones) is not an IP is never allowed.
  bool Allowed(const multiaddr::Multiaddr& addr) const;
  // Whether an entry open to every peer, or one open to `p`, holds the IP of `addr`.
  bool AllowedPeerAndMultiaddr(const peer::ID& p, const multiaddr::Multiaddr& addr) const;
  // The networks open to every peer, in the order they were added.
  std::vector<vantle::platform::IPNet> AllowedNetworks() const;

 private:
  mutable std::shared_mutex mu;
  std::vector<vantle::platform::IPNet> allowedNetworks;
  std::optional<std::map<peer::ID, std::vector<vantle::platform::IPNet>>> allowedPeerByNetwork;
};

std::unique_ptr<Allowlist> newAllowlist();

// The IP that a connection to `addr` comes from: the ip4 or ip6 component after any
// leading ip6zone ones; invalid when the address begins otherwise.
vantle::platform::IPAddr IPOfMultiaddr(const multiaddr::Multiaddr& addr);

// The network and the peer (empty when none is named) of an allow-list address.
struct AllowedNetwork {
  vantle::platform::IPNet net;
  peer::ID peer;
};
vantle::util::Result<AllowedNetwork> toIPNet(const multiaddr::Multiaddr& addr);

}  // namespace p2p::rcmgr
