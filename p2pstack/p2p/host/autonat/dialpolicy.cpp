/*
 * Decides which addresses may be dialled back and which peers may be asked, by comparing leading
 * IPs. skipDial vets one address and ipInList looks one up in a list, while skipPeer weighs a
 * peer's whole address list. An address without a readable leading IP counts as no match or as
 * unfit. The host's addresses are read afresh on each policy call, so no copy can go stale here.
 */
#include <optional>

#include "platform/ip.h"
#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/p2p/host/autonat/autonat.h"

namespace p2p::autonat {

namespace platform = vantle::platform;
using multiaddr::Multiaddr;

namespace {

// The leading IP (an IPv6 zone in front skipped); none for any other first component.
std::optional<platform::IPAddr> leadingIP(const Multiaddr& a) {
  std::optional<platform::IPAddr> ip;
  a.ForEach([&](const multiaddr::Component& c) {
    if (c.Code() == multiaddr::P_IP6ZONE) return true;
    if (c.Code() == multiaddr::P_IP4 || c.Code() == multiaddr::P_IP6) {
      const auto raw = c.RawValue();
      auto v = platform::IPAddr::FromBytes(raw.data(), raw.size());
      if (v.valid()) ip = v;
    }
    return false;
  });
  return ip;
}

}  // namespace

bool ipInList(const Multiaddr& candidate, std::span<const Multiaddr> list) {
  auto ip = leadingIP(candidate);
  if (!ip) return false;
  for (const auto& a : list) {
    if (auto other = leadingIP(a); other && *other == *ip) return true;
  }
  return false;
}

bool dialPolicy::skipDial(const Multiaddr& addr) const {
  if (addr.HasProtocol(multiaddr::P_CIRCUIT)) return true;
  if (!multiaddr::IsPublicAddr(addr)) return true;
  auto ip = leadingIP(addr);
  if (!ip) return true;
  for (const auto& a : host_->Addrs()) {
    if (auto own = leadingIP(a); own && *own == *ip) return true;
  }
  return false;
}

bool dialPolicy::skipPeer(std::span<const Multiaddr> addrs) const {
  std::vector<platform::IPAddr> local;
  for (const auto& a : host_->Addrs()) {
    if (a.HasProtocol(multiaddr::P_CIRCUIT) || !multiaddr::IsPublicAddr(a)) continue;
    if (auto ip = leadingIP(a)) local.push_back(*ip);
  }
  bool goodAddr = false;
  for (const auto& a : addrs) {
    if (a.HasProtocol(multiaddr::P_CIRCUIT) || !multiaddr::IsPublicAddr(a)) continue;
    auto ip = leadingIP(a);
    if (!ip) continue;
    for (const auto& l : local) {
      if (l == *ip) return true;  // shares one of our public IPs: never asked
    }
    goodAddr = true;
  }
  return !goodAddr;
}

}  // namespace p2p::autonat
