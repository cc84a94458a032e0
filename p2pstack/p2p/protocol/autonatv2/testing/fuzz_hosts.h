// Fuzz support: a host whose every outbound operation fails at once (the server's
// dialer: its network can dial every address, its dials fail), and a host whose
// NewStream hands out a prepared stream (the client's server).
#pragma once

#include <memory>

#include "p2pstack/core/host/host.h"
#include "p2pstack/p2p/host/autonat/testing/autonat_testing.h"

namespace p2p::autonatv2::testing {

class FuzzHost final : public host::Host {
 public:
  std::shared_ptr<autonat::testing::ScriptedDialer> net = [] {
    auto d = std::make_shared<autonat::testing::ScriptedDialer>();
    d->fail = true;
    return d;
  }();
  std::shared_ptr<network::Stream> next;  // what NewStream returns once

  std::vector<multiaddr::Multiaddr> Addrs() override { return {}; }
  vantle::util::Status Close() override { return {}; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return nullptr; }
  vantle::util::Status Connect(const vantle::util::ContextPtr&, const peer::AddrInfo&) override {
    return vantle::util::Error::New("no dials while fuzzing");
  }
  std::shared_ptr<event::Bus> EventBus() override { return nullptr; }
  peer::ID ID() const override { return {}; }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return nullptr; }
  std::shared_ptr<network::Network> Network() override { return net; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr&, const peer::ID&,
                                                                  std::span<const host::ProtocolID>) override {
    if (!next) return vantle::util::Error::New("no stream");
    return std::move(next);
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return net->Peerstore(); }
  void RemoveStreamHandler(const host::ProtocolID&) override {}
  void SetStreamHandler(const host::ProtocolID&, network::StreamHandler) override {}
  void SetStreamHandlerMatch(const host::ProtocolID&, host::MatchFunc, network::StreamHandler) override {}
};

}  // namespace p2p::autonatv2::testing
