// Test support: basic hosts over the in-process memory transport that reach each other
// through a relay-like transport, with addresses of any shape (public ones included),
// so that the hole-punching exchange and its dials run between real swarms and hosts
// in one process. The node that listens on its circuit address accepts the relayed
// connection (the initiator); the one that dials it is the responder.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::holepunch::testing {

inline std::atomic<int> circuitPort{7000};

inline basichost::testing::NodeOptions MemoryPeerOptions(std::shared_ptr<p2p::testing::MemoryNetwork> medium) {
  basichost::testing::NodeOptions o;
  o.memory = std::move(medium);
  o.relay = true;
  // Dials and listens on memory and QUIC-shaped addresses alike.
  o.memoryParams.protocols = {static_cast<int>(multiaddr::P_MEMORY), static_cast<int>(multiaddr::P_QUIC_V1)};
  return o;
}

// Listens on `addr` and on a circuit address of its own, which it returns.
inline vantle::util::Result<multiaddr::Multiaddr> ListenWithCircuit(basichost::testing::Node& n,
                                                                   const std::string& addr) {
  if (!addr.empty()) VTRY(n.Listen(addr));
  VTRY_ASSIGN(auto circuit, multiaddr::Multiaddr::FromString("/memory/" + std::to_string(++circuitPort) +
                                                                 "/p2p-circuit"));
  const multiaddr::Multiaddr one[] = {circuit};
  VTRY(n.swarm->Listen(one));
  return circuit;
}

// `from` connects to `to` through `to`'s circuit address (a limited connection), and
// both have run identify on it.
inline vantle::util::Status RelayConnect(basichost::testing::Node& from, basichost::testing::Node& to,
                                         const multiaddr::Multiaddr& circuit) {
  auto ctx = vantle::util::WithTimeout(nullptr, vantle::util::testutil::kSoonAfter).first;
  VTRY(from.host->Connect(network::WithAllowLimitedConn(ctx, "test"), peer::AddrInfo{to.id, {circuit}}));
  // The accepting side's identify of the new connection.
  for (auto& c : to.swarm->ConnsToPeer(from.id)) to.host->IDService()->IdentifyConn(c);
  return {};
}

}  // namespace p2p::holepunch::testing
