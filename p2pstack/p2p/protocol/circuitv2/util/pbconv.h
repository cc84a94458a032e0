// Conversion of a relay message's peer into a peer address record.
#pragma once

#include "util/result.h"
#include "p2pstack/core/peer/addr_info.h"

namespace circuit::pb {
class Peer;
}

namespace p2p::circuitv2::util {

// "nil peer" for an absent peer; the identifier's error when the id is not a multihash
// (an empty id included). Addresses that do not parse are skipped.
vantle::util::Result<peer::AddrInfo> PeerToPeerInfoV2(const circuit::pb::Peer* p);

}  // namespace p2p::circuitv2::util
