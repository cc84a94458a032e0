/*
 * Moves between multiaddresses ending in a "p2p" component and records of a peer with its
 * transport addresses. SplitAddr does the parsing for the other readers and reports a missing
 * suffix as an empty ID, which they turn into ErrInvalidAddr. AddrInfoToP2pAddrs goes the other
 * way by appending the suffix again.
 */
#include "p2pstack/core/peer/addr_info.h"

#include <unordered_map>


namespace p2p::peer {

using multiaddr::Multiaddr;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrInvalidAddr = Error::Sentinel("invalid p2p multiaddr");

std::string AddrInfo::String() const {
  return "{" + ID.String() + ": " + multiaddr::ListString(Addrs) + "}";
}

std::vector<vantle::util::LogField> AddrInfo::Loggable() const {
  return {{"peerID", ID.String()}, {"addrs", multiaddr::ListString(Addrs)}};
}

std::pair<Multiaddr, ID> SplitAddr(const Multiaddr& m) {
  auto [transport, last] = m.SplitLast();
  // An address without components has no last one, so that is tested before its code is read.
  if (!last || last->Code() != multiaddr::P_P2P) return {m, ID()};
  // The multiaddress codec already checked that the value is one multihash.
  auto id = IDFromBytes(last->RawValue());
  // A value refused as an ID counts as no suffix, and the address comes back whole.
  if (!id) return {m, ID()};
  return {transport, *id};
}

Result<ID> IDFromP2PAddr(const Multiaddr& m) {
  auto [transport, id] = SplitAddr(m);
  if (id.empty()) return ErrInvalidAddr;
  return id;
}

Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& m) {
  auto [transport, id] = SplitAddr(m);
  if (id.empty()) return ErrInvalidAddr;
  AddrInfo info{id, {}};
  if (!transport.empty()) info.Addrs.push_back(transport);
  return info;
}

Result<AddrInfo> AddrInfoFromString(std::string_view text) {
  VTRY_ASSIGN(Multiaddr m, Multiaddr::FromString(text));
  return AddrInfoFromP2pAddr(m);
}

Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const Multiaddr> addrs) {
  std::vector<AddrInfo> out;
  std::unordered_map<ID, size_t> index;
  for (const auto& m : addrs) {
    auto [transport, id] = SplitAddr(m);
    if (id.empty()) return ErrInvalidAddr;
    // The value offered is the position a new record will take; a known peer keeps its earlier
    // one. Positions stay valid when the vector reallocates, which pointers to records would not.
    auto [it, inserted] = index.try_emplace(id, out.size());
    if (inserted) out.push_back(AddrInfo{id, {}});
    if (!transport.empty()) out[it->second].Addrs.push_back(transport);
  }
  return out;
}

Result<std::vector<Multiaddr>> AddrInfoToP2pAddrs(const AddrInfo& info) {
  auto c = multiaddr::Component::New("p2p", info.ID.String());
  // An empty ID ends here with the component's error, even when the record has addresses.
  if (!c) return c.error();
  Multiaddr suffix(*c);
  std::vector<Multiaddr> out;
  if (info.Addrs.empty()) {
    out.push_back(suffix);
    return out;
  }
  out.reserve(info.Addrs.size());
  for (const auto& a : info.Addrs) out.push_back(a.Encapsulate(suffix));
  return out;
}

}  // namespace p2p::peer
