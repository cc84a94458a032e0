// The network the dial-back service dials from, as the node assembly builds it: a swarm
// of its own with a fresh Ed25519 identity, its own peer store and event bus, its own
// QUIC socket manager, the node's other transports, a ranker that dials every address
// at once and, unless given the node's black-hole counters to read, no black-hole
// detection.
//
// Its own QUIC sockets matter: a dial-back from the node's listening port would match
// the connection tracking of a NAT in front of the requester (the requester's earlier
// packets to that port opened it), so a private node would look public. Close closes
// the swarm and then the socket manager.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "util/result.h"
#include "p2pstack/core/connmgr/gater.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/pnet/pnet.h"
#include "p2pstack/core/transport/transport.h"

namespace p2p::swarm {
class BlackHoleSuccessCounter;
}

namespace p2p::autonat {

// Builds one of the node's other transports (TCP, ...) for the dialer's identity.
using TransportMaker =
    std::function<vantle::util::Result<std::shared_ptr<transport::Transport>>(const crypto::PrivKeyPtr& key)>;

struct DialBackDialerParams {
  bool quic = true;  // the node runs QUIC: the dialer gets a QUIC transport on its own sockets
  std::vector<TransportMaker> otherTransports;
  pnet::PSK psk;
  std::shared_ptr<connmgr::ConnectionGater> gater;
  std::shared_ptr<network::ResourceManager> rcmgr;
  // The node's counters, only consulted: dial backs never feed them, so a peer that asks
  // for unreachable addresses cannot make the node think UDP or IPv6 is black-holed.
  // Both null: no detection at all.
  std::shared_ptr<swarm::BlackHoleSuccessCounter> readOnlyUDPBlackHole;
  std::shared_ptr<swarm::BlackHoleSuccessCounter> readOnlyIPv6BlackHole;
};

vantle::util::Result<std::shared_ptr<network::Network>> NewDialBackDialer(DialBackDialerParams params);

}  // namespace p2p::autonat
