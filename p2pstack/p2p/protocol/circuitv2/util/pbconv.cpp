/*
 * Turns the peer entry of a relay message into an address record, keeping the message's address
 * order.
 */
#include "p2pstack/p2p/protocol/circuitv2/util/pbconv.h"

#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"

namespace p2p::circuitv2::util {

namespace vu = vantle::util;

vu::Result<peer::AddrInfo> PeerToPeerInfoV2(const circuit::pb::Peer* p) {
  if (p == nullptr) return vu::Error::New("nil peer");
  VTRY_ASSIGN(auto id, peer::IDFromBytes(AsBytes(p->id())));
  peer::AddrInfo info{std::move(id), {}};
  // Reserves for the full count, which is an upper bound: of three addresses with one malformed,
  // two are stored.
  info.Addrs.reserve(p->addrs_size());
  for (const auto& a : p->addrs()) {
    if (auto m = multiaddr::Multiaddr::FromBytes(AsBytes(a))) info.Addrs.push_back(std::move(*m));
  }
  return info;
}

}  // namespace p2p::circuitv2::util
