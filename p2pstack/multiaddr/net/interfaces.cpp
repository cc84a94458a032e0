/*
 * Lists the host's interface addresses as one-component multiaddresses and puts them in place of a
 * leading unspecified IP in listen addresses. The two functions share no state: the caller hands
 * the list from one to the other, so any list of interface addresses can be expanded against.
 */
#include "p2pstack/multiaddr/net/interfaces.h"

#include <netinet/in.h>

#include "p2pstack/multiaddr/addr_class.h"
#include "platform/net_config.h"

namespace p2p::manet {

namespace util = vantle::util;
using multiaddr::Multiaddr;

util::Result<std::vector<Multiaddr>> InterfaceMultiaddrs() {
  VTRY_ASSIGN(auto all, vantle::platform::ListAllAddresses(AF_UNSPEC));
  std::vector<Multiaddr> out;
  out.reserve(all.size());
  for (const auto& h : all) {
    const auto& ip = h.addr.local;
    auto c = multiaddr::Component::FromRaw(ip.is4() ? multiaddr::P_IP4 : multiaddr::P_IP6,
                                           ByteView(ip.data(), ip.size()));
    if (c.ok()) out.emplace_back(*c);
  }
  return out;
}

util::Result<std::vector<Multiaddr>> ResolveUnspecifiedAddresses(std::span<const Multiaddr> listen,
                                                                 std::span<const Multiaddr> ifaces) {
  std::vector<Multiaddr> out;
  out.reserve(listen.size());
  for (const Multiaddr& a : listen) {
    // Most listen addresses are specific: kept as they are, without splitting them.
    if (!multiaddr::IsIPUnspecified(a)) {
      out.push_back(a);
      continue;
    }
    auto [first, rest] = a.SplitFirst();
    if (first->Code() != multiaddr::P_IP4 && first->Code() != multiaddr::P_IP6) {  // a zone in front
      out.push_back(a);
      continue;
    }
    for (const Multiaddr& ifa : ifaces) {
      auto head = ifa.First();
      if (!head || head->Code() != first->Code() || multiaddr::IsIP6LinkLocal(ifa)) continue;
      out.push_back(Multiaddr(*head).Encapsulate(rest));
    }
  }
  // An empty `listen` ends here too, since the loop then pushes nothing.
  if (out.empty()) {
    return util::Errorf("failed to resolve unspecified addresses: {}", multiaddr::ListString(listen));
  }
  return out;
}

}  // namespace p2p::manet
