/*
 * Builds a QUIC host for relay tests and, if the options ask for one, puts a relay client on it.
 * NewCircuitNode creates the host and starts listening before InstallClient adds the circuit
 * transport. A step that fails returns its error, and the partly built node is destroyed on the
 * way out.
 */
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"

#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/connmgr/connmgr.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"
#include "p2pstack/p2p/security/noise/noise.h"

namespace p2p::circuitv2::testing {

namespace vu = vantle::util;

CircuitNode::~CircuitNode() {
  // The client was installed on this node's host, so it is closed while that host still exists.
  if (client) (void)client->Close();
  node.reset();
}

vu::Result<std::unique_ptr<CircuitNode>> NewCircuitNode(CircuitNodeOptions opts) {
  auto n = std::make_unique<CircuitNode>();
  basichost::testing::NodeOptions no;
  no.kind = basichost::testing::Kind::QUIC;
  no.host.EnablePing = true;
  VTRY_ASSIGN(auto cm, connmgr::NewConnManager(160, 192));
  no.host.ConnManager = cm;
  VTRY_ASSIGN(n->node, basichost::testing::NewNode(std::move(no)));
  VTRY(n->node->Listen(opts.listen));
  if (!opts.client) return n;
  VTRY_ASSIGN(auto installed, InstallClient(*n->node, opts.clientOptions));
  n->upgrader = std::move(installed.upgrader);
  n->client = std::move(installed.client);
  return n;
}

vu::Result<InstalledClient> InstallClient(basichost::testing::Node& n, client::Options opts) {
  InstalledClient out;
  const std::string yamuxID(muxer::yamux::ID);
  VTRY_ASSIGN(auto noiseT, noise::Transport::New(std::string(noise::ID), n.keys.priv, {yamuxID}));
  VTRY_ASSIGN(out.upgrader, upgrader::New({noiseT}, {{yamuxID, muxer::yamux::DefaultTransport()}}, std::nullopt,
                                          nullptr, nullptr));
  // The upgrader is passed as a shared pointer and also returned, so the caller can use the same
  // one the client was given.
  VTRY_ASSIGN(out.client, client::AddTransport(*n.host, out.upgrader, std::move(opts)));
  return out;
}

}  // namespace p2p::circuitv2::testing
