// Test nodes of the relay tests: a basic host over QUIC (on loopback or any address
// the test gives) with a connection manager, an upgrader (Noise and yamux) for the
// relayed connections, and the relay client installed as its circuit transport.
#pragma once

#include <memory>

#include "util/result.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"

namespace p2p::circuitv2::testing {

struct CircuitNode {
  ~CircuitNode();
  std::unique_ptr<basichost::testing::Node> node;
  std::shared_ptr<transport::Upgrader> upgrader;
  std::shared_ptr<client::Client> client;  // null when made without one
  host::Host& Host() { return *node->host; }
  peer::AddrInfo Info() { return node->Info(); }
};

struct CircuitNodeOptions {
  bool client = true;
  client::Options clientOptions;
  std::string listen;  // empty: "/ip4/127.0.0.1/udp/0/quic-v1"
};

vantle::util::Result<std::unique_ptr<CircuitNode>> NewCircuitNode(CircuitNodeOptions opts = {});

// Installs the relay client on a node's host, with an upgrader of its own (Noise and
// yamux) for the relayed connections.
struct InstalledClient {
  std::shared_ptr<transport::Upgrader> upgrader;
  std::shared_ptr<client::Client> client;
};
vantle::util::Result<InstalledClient> InstallClient(basichost::testing::Node& n, client::Options opts = {});

}  // namespace p2p::circuitv2::testing
