/*
 * Turns multiaddrs into IP networks and tells whether an address lies in one of them. Add and
 * Remove parse with toIPNet before they lock, so an address that is refused changes nothing.
 * Networks without a peer share one list, the others are listed per peer in a map that exists only
 * once an Add has named a peer. Both questions take the leading IP through IPOfMultiaddr and try
 * the shared list before the map.
 */
#include "p2pstack/p2p/host/resource-manager/allowlist.h"

#include <mutex>

namespace p2p::rcmgr {

using vantle::platform::IPAddr;
using vantle::platform::IPNet;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

IPAddr IPOfMultiaddr(const multiaddr::Multiaddr& addr) {
  IPAddr ip;
  addr.ForEach([&](const multiaddr::Component& c) {
    if (c.Code() == multiaddr::P_IP6ZONE) return true;
    if (c.Code() == multiaddr::P_IP4 || c.Code() == multiaddr::P_IP6) {
      auto raw = c.RawValue();
      ip = IPAddr::FromBytes(raw.data(), raw.size());
    }
    return false;
  });
  return ip;
}

Result<AllowedNetwork> toIPNet(const multiaddr::Multiaddr& addr) {
  std::optional<std::string> ipText, prefix, peerText;
  addr.ForEach([&](const multiaddr::Component& c) {
    switch (c.Code()) {
      case multiaddr::P_IP4:
      case multiaddr::P_IP6: ipText = c.Value(); break;
      case multiaddr::P_IPCIDR: prefix = c.Value(); break;
      case multiaddr::P_P2P: peerText = c.Value(); break;
      default: break;
    }
    // Until all three are known, a later component replaces an earlier one of its kind.
    return !(ipText && prefix && peerText);
  });
  if (!ipText) return Error::New("missing ip address");

  AllowedNetwork out;
  if (peerText) {
    auto id = peer::Decode(*peerText);
    if (!id) return Error::Wrap("failed to decode allowed peer", id.error());
    out.peer = *id;
  }
  if (prefix) {
    VTRY_ASSIGN(auto cidr, vantle::platform::ParseCIDR(*ipText + "/" + *prefix));
    out.net = cidr.net;
    return out;
  }
  auto ip = vantle::platform::ParseIP(*ipText);
  if (!ip) return Error::New("invalid ip address");
  // A lone address is a network of all its bits: 4 bytes give /32, 16 bytes give /128.
  out.net = IPNet{*ip, static_cast<int>(ip->size()) * 8};
  return out;
}

std::vector<IPNet> Allowlist::AllowedNetworks() const {
  std::shared_lock lk(mu);
  return allowedNetworks;
}

Status Allowlist::Add(const multiaddr::Multiaddr& addr) {
  VTRY_ASSIGN(auto an, toIPNet(addr));
  std::unique_lock lk(mu);
  if (an.peer.empty()) {
    allowedNetworks.push_back(an.net);
    return {};
  }
  if (!allowedPeerByNetwork) allowedPeerByNetwork.emplace();
  (*allowedPeerByNetwork)[an.peer].push_back(an.net);
  return {};
}

Status Allowlist::Remove(const multiaddr::Multiaddr& addr) {
  VTRY_ASSIGN(auto an, toIPNet(addr));
  std::unique_lock lk(mu);
  std::vector<IPNet>* list = &allowedNetworks;
  if (!an.peer.empty()) {
    if (!allowedPeerByNetwork) return {};
    auto it = allowedPeerByNetwork->find(an.peer);
    if (it == allowedPeerByNetwork->end()) return {};
    list = &it->second;
  }
  // Searches from the back and takes out one match, so a duplicate stays. The last entry fills the
  // gap: [a, b, c] without a becomes [c, b].
  for (size_t i = list->size(); i-- > 0;) {
    if ((*list)[i] == an.net) {
      (*list)[i] = list->back();
      list->pop_back();
      break;
    }
  }
  return {};
}

namespace {

bool anyContains(const std::vector<IPNet>& nets, const IPAddr& ip) {
  for (const auto& n : nets)
    if (n.Contains(ip)) return true;
  return false;
}

}  // namespace

bool Allowlist::Allowed(const multiaddr::Multiaddr& addr) const {
  const IPAddr ip = IPOfMultiaddr(addr);
  if (!ip.valid()) return false;
  std::shared_lock lk(mu);
  if (anyContains(allowedNetworks, ip)) return true;
  // No peer is known here, so a network open to one peer is enough; AllowedPeerAndMultiaddr may
  // still say no for the same address.
  if (!allowedPeerByNetwork) return false;
  for (const auto& [p, nets] : *allowedPeerByNetwork)
    if (anyContains(nets, ip)) return true;
  return false;
}

bool Allowlist::AllowedPeerAndMultiaddr(const peer::ID& p, const multiaddr::Multiaddr& addr) const {
  const IPAddr ip = IPOfMultiaddr(addr);
  if (!ip.valid()) return false;
  std::shared_lock lk(mu);
  if (anyContains(allowedNetworks, ip)) return true;
  if (!allowedPeerByNetwork) return false;
  auto it = allowedPeerByNetwork->find(p);
  return it != allowedPeerByNetwork->end() && anyContains(it->second, ip);
}

std::unique_ptr<Allowlist> newAllowlist() { return std::make_unique<Allowlist>(); }

}  // namespace p2p::rcmgr
