/*
 * Builds a table of peers from address texts, and orders a list of addresses with the public ones
 * first.
 */
#include <algorithm>

#include "internal/overlay/overlay.h"
#include "p2pstack/multiaddr/addr_class.h"

namespace vantle::overlay {

// A text that does not parse is skipped without an error. Texts for the same peer add to one
// entry, in input order, with duplicates kept.
PeerTable GenUsableAddress(const std::vector<std::string>& texts) {
  PeerTable table;
  for (const std::string& text : texts) {
    auto info = p2p::peer::AddrInfoFromString(text);
    if (!info.ok()) continue;
    auto [it, fresh] = table.try_emplace(info->ID, p2p::peer::AddrInfo{info->ID, {}});
    (void)fresh;
    for (auto& a : info->Addrs) it->second.Addrs.push_back(std::move(a));
  }
  return table;
}

std::vector<p2p::multiaddr::Multiaddr> sortedMultiaddrsByPublicFirst(
    const std::vector<p2p::multiaddr::Multiaddr>& addrs) {
  struct Keyed {
    bool nonPublic;
    std::string text;
    const p2p::multiaddr::Multiaddr* addr;
  };
  // Keys are worked out once per address, not per comparison; the entries point into addrs, which
  // must not change until the copy below.
  std::vector<Keyed> keyed;
  keyed.reserve(addrs.size());
  for (const auto& a : addrs) keyed.push_back({!p2p::multiaddr::IsPublicAddr(a), a.String(), &a});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    if (x.nonPublic != y.nonPublic) return !x.nonPublic;
    return x.text < y.text;
  });
  std::vector<p2p::multiaddr::Multiaddr> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(*k.addr);
  return out;
}

bool HasTCP(const p2p::multiaddr::Multiaddr& addr) { return addr.HasProtocol(p2p::multiaddr::P_TCP); }

}  // namespace vantle::overlay
