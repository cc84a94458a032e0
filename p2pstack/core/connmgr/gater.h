// The connection gater: an optional veto at five points of a connection's life. An
// absent gater allows everything. A refusal is not an error of the gater: the asking
// component turns false into its own error and closes the connection (the QUIC
// transport and the swarm with network::kConnGated; the upgrader and its listener
// close the raw connection, which cannot carry a code yet).
//
// The overlay's route guard is the gater of both plane nodes: it refuses only in
// InterceptAddrDial (an address inside an overlay prefix whose route leaves through
// the agent's own overlay interface) and allows at the four other points.
//
// Called from dialling, accepting and upgrading tasks at the same time: every
// operation must be thread-safe and must not block.
#pragma once

#include <memory>
#include <utility>

#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/types.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::connmgr {

// The reason InterceptUpgraded gives with a refusal (unused by the swarm).
using DisconnectReason = intptr_t;

struct UpgradedDecision {
  bool Allow = true;
  DisconnectReason Reason = 0;
};

class ConnectionGater {
 public:
  virtual ~ConnectionGater() = default;
  // An inbound connection before any handshake (true = allow).
  virtual bool InterceptAccept(const network::ConnMultiaddrs& addrs) = 0;
  // Each candidate address before it is dialled; refused ones are dropped from the dial.
  virtual bool InterceptAddrDial(const peer::ID& p, const multiaddr::Multiaddr& addr) = 0;
  // Before a peer is dialled at all.
  virtual bool InterceptPeerDial(const peer::ID& p) = 0;
  // After the security handshake, inbound and outbound.
  virtual bool InterceptSecured(network::Direction dir, const peer::ID& p,
                                const network::ConnMultiaddrs& addrs) = 0;
  // When the swarm adds a fully upgraded connection.
  virtual UpgradedDecision InterceptUpgraded(const network::Conn& c) = 0;
};

}  // namespace p2p::connmgr
