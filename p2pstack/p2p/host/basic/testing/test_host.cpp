/*
 * Builds a complete node for tests in dependency order: keys, peer ID, peer store, bus, swarm,
 * transport, and last the basic host on top. The swarm and host share one bus and one identity, so
 * events and keys agree between them. A failing step returns its error at once, and destroying the
 * half-built node closes whatever already exists. Nodes do not listen until asked to.
 */
#include "p2pstack/p2p/host/basic/testing/test_host.h"

#include <atomic>

#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/transport/quic/transport.h"
#include "p2pstack/p2p/transport/quicreuse/connmgr.h"

namespace p2p::basichost::testing {

namespace util = vantle::util;
using multiaddr::Multiaddr;

namespace {
// Shared by the whole process and incremented before use, so the first default address is
// /memory/1, the next /memory/2, and nodes on one medium do not collide.
std::atomic<int> memoryPort{0};
}

// The host is missing when construction failed part way; then the swarm, if there is one, is
// closed directly.
Node::~Node() {
  if (host) (void)host->Close();
  else if (swarm) (void)swarm->Close();
}

util::Status Node::Listen(const std::string& addr) {
  std::string a = addr;
  // UDP port 0 lets the system pick a free port, so the address actually bound has to be read back
  // through Info.
  if (a.empty()) a = memory ? "/memory/" + std::to_string(++memoryPort) : "/ip4/127.0.0.1/udp/0/quic-v1";
  VTRY_ASSIGN(auto ma, Multiaddr::FromString(a));
  const Multiaddr addrs[] = {ma};
  return swarm->Listen(addrs);
}

peer::AddrInfo Node::Info() { return peer::AddrInfo{id, swarm->ListenAddresses()}; }

util::Result<std::unique_ptr<Node>> NewNode(NodeOptions opts) {
  auto n = std::make_unique<Node>();
  VTRY_ASSIGN(n->keys, crypto::GenerateEd25519Key());
  VTRY_ASSIGN(n->id, peer::IDFromPublicKey(*n->keys.pub));
  VTRY_ASSIGN(n->ps, peerstore::NewPeerstore());
  VTRY(n->ps->AddPrivKey(n->id, n->keys.priv));
  VTRY(n->ps->AddPubKey(n->id, n->keys.pub));
  n->bus = opts.host.EventBus ? opts.host.EventBus : eventbus::NewBus();
  VTRY_ASSIGN(n->swarm, swarm::Swarm::New(n->id, n->ps, n->bus, std::move(opts.swarmOptions)));
  if (opts.kind == Kind::Memory) {
    // A medium made here is known to this node's transports alone; nodes meant to reach each other
    // must be given the same one.
    if (!opts.memory) opts.memory = p2p::testing::MemoryNetwork::New();
    auto params = opts.memoryParams;
    params.local_peer = n->id;
    params.local_key = n->keys.pub;
    n->memory = p2p::testing::MemoryTransport::New(opts.memory, params);
    VTRY(n->swarm->AddTransport(n->memory));
    if (opts.relay) {
      n->relay = p2p::testing::MemoryTransport::Relay(opts.memory, n->id, n->keys.pub);
      VTRY(n->swarm->AddTransport(n->relay));
    }
  } else {
    VTRY_ASSIGN(n->quic, quicreuse::ConnManager::New(quic::StatelessResetKey{}, quic::handshake::TokenProtectorKey{}));
    VTRY_ASSIGN(auto t, libp2pquic::NewTransport(n->keys.priv, n->quic.get(), {}, nullptr, nullptr));
    VTRY(n->swarm->AddTransport(t));
  }
  // The transports were added to the swarm itself, so a wrapper sees what the host asks for but
  // not this setup.
  auto net = opts.wrap ? opts.wrap(n->swarm) : std::shared_ptr<network::Network>(n->swarm);
  auto ho = opts.host;
  ho.EventBus = n->bus;
  VTRY_ASSIGN(n->host, BasicHost::NewHost(net, &ho));
  if (opts.start) n->host->Start();
  return n;
}

}  // namespace p2p::basichost::testing
