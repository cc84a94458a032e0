// Fuzz support: a host that only answers what the service and client ask of it (no
// addresses, no network); everything else is refused.
#pragma once

#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/errors.h"

namespace p2p::autonat::testing {

// Every method gives a fixed answer and the class adds no fields, so one instance can serve any
// number of inputs without carrying anything from one to the next.
class InertHost final : public host::Host {
 public:
  std::vector<multiaddr::Multiaddr> Addrs() override { return {}; }
  vantle::util::Status Close() override { return {}; }
  // Null, as are the bus, mux, network and peer store below, so code run against this host must
  // not dereference them.
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return nullptr; }
  vantle::util::Status Connect(const vantle::util::ContextPtr&, const peer::AddrInfo&) override {
    return network::ErrNoUsableConn;
  }
  std::shared_ptr<event::Bus> EventBus() override { return nullptr; }
  peer::ID ID() const override { return {}; }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return nullptr; }
  std::shared_ptr<network::Network> Network() override { return nullptr; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr&, const peer::ID&,
                                                                   std::span<const host::ProtocolID>) override {
    // The same error as Connect, which sends the caller down its failure path without a stream.
    return network::ErrNoUsableConn;
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return nullptr; }
  // Handlers are never stored, so there is nothing to remove and this host never calls one.
  void RemoveStreamHandler(const host::ProtocolID&) override {}
  void SetStreamHandler(const host::ProtocolID&, network::StreamHandler) override {}
  void SetStreamHandlerMatch(const host::ProtocolID&, host::MatchFunc, network::StreamHandler) override {}
};

}  // namespace p2p::autonat::testing
