// Test support: basic hosts on real swarms, over the in-process memory transport or
// over QUIC on loopback (or any address the test gives), each with its own key, peer
// store and bus. A node may wrap its swarm in a network of the test's (to count or
// record what the host asks of it). Nodes close their host when destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/result.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/testing/memory_transport.h"

namespace p2p::quicreuse {
class ConnManager;
}

namespace p2p::basichost::testing {

enum class Kind { Memory, QUIC };

struct NodeOptions {
  Kind kind = Kind::Memory;
  HostOpts host;
  // Memory nodes: the medium (shared by the nodes that must reach each other), and the
  // transport's parameters (the peer and key are filled in).
  std::shared_ptr<p2p::testing::MemoryNetwork> memory;
  p2p::testing::MemoryTransportParams memoryParams;
  // Also give a memory node the relay-like transport of limited connections.
  bool relay = false;
  std::vector<swarm::Option> swarmOptions;
  // What the host sees as its network; null: the swarm itself.
  std::function<std::shared_ptr<network::Network>(std::shared_ptr<swarm::Swarm>)> wrap;
  bool start = true;
};

struct Node {
  ~Node();
  crypto::KeyPair keys;
  peer::ID id;
  std::shared_ptr<peerstore::Peerstore> ps;
  std::shared_ptr<event::Bus> bus;
  std::shared_ptr<swarm::Swarm> swarm;
  std::shared_ptr<p2p::testing::MemoryTransport> memory;
  std::shared_ptr<p2p::testing::MemoryTransport> relay;
  std::unique_ptr<quicreuse::ConnManager> quic;
  std::shared_ptr<BasicHost> host;

  // Listens (on "/memory/<n>" or "/ip4/127.0.0.1/udp/0/quic-v1" when empty).
  vantle::util::Status Listen(const std::string& addr = "");
  peer::AddrInfo Info();
};

vantle::util::Result<std::unique_ptr<Node>> NewNode(NodeOptions opts = {});

}  // namespace p2p::basichost::testing
