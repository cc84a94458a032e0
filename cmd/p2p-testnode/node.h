// The nodes of p2p-testnode's commands, built the way the daemon builds its nodes: New
// with the command's options on top of the defaults (TCP and QUIC, TLS and Noise, yamux,
// the relay client, AutoNAT).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p2pstack/config/config.h"

namespace p2ptestnode {

struct TestNode {
  ~TestNode();
  p2p::config::NodePtr handle;
  std::shared_ptr<p2p::basichost::BasicHost> host;
  std::shared_ptr<p2p::event::Bus> bus;
  p2p::peer::ID id;
  p2p::crypto::PrivKeyPtr key;

  std::vector<p2p::multiaddr::Multiaddr> ListenAddresses() { return host->Network()->ListenAddresses(); }
};

// Listens on `listen` (each must listen; none: the default set); prints the error and
// returns null on failure.
std::unique_ptr<TestNode> NewTestNode(const std::vector<std::string>& listen,
                                      std::vector<p2p::config::Option> opts = {});

// An option that builds the node without the relay client.
p2p::config::Option WithoutRelayClient();

}  // namespace p2ptestnode
