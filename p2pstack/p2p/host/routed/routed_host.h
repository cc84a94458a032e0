// A host that finds peer addresses through a peer-routing component: when the peer
// store knows none, or a connect fails, it asks the routing where the peer is. Every
// other operation goes to the wrapped host.
//
// Threads: as host::Host; Connect and NewStream block (routing lookups included).
#pragma once

#include <memory>

#include "p2pstack/core/host/host.h"
#include "p2pstack/core/routing/routing.h"

namespace p2p::routedhost {

class RoutedHost final : public host::Host {
 public:
  RoutedHost(std::shared_ptr<host::Host> h, std::shared_ptr<routing::PeerRouting> r)
      : host_(std::move(h)), route_(std::move(r)) {}

  std::vector<multiaddr::Multiaddr> Addrs() override { return host_->Addrs(); }
  vantle::util::Status Close() override { return host_->Close(); }
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return host_->ConnManager(); }
  vantle::util::Status Connect(const vantle::util::ContextPtr& ctx, const peer::AddrInfo& pi) override;
  std::shared_ptr<event::Bus> EventBus() override { return host_->EventBus(); }
  peer::ID ID() const override { return host_->ID(); }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return host_->Mux(); }
  std::shared_ptr<network::Network> Network() override { return host_->Network(); }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr& ctx,
                                                                  const peer::ID& p,
                                                                  std::span<const host::ProtocolID> protos) override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return host_->Peerstore(); }
  void RemoveStreamHandler(const host::ProtocolID& proto) override { host_->RemoveStreamHandler(proto); }
  void SetStreamHandler(const host::ProtocolID& proto, network::StreamHandler handler) override {
    host_->SetStreamHandler(proto, std::move(handler));
  }
  void SetStreamHandlerMatch(const host::ProtocolID& proto, host::MatchFunc match,
                             network::StreamHandler handler) override {
    host_->SetStreamHandlerMatch(proto, std::move(match), std::move(handler));
  }

  const std::shared_ptr<host::Host>& Unwrap() const { return host_; }

 private:
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> findPeerAddrs(const vantle::util::ContextPtr& ctx,
                                                                       const peer::ID& p);
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<routing::PeerRouting> route_;
};

std::shared_ptr<RoutedHost> Wrap(std::shared_ptr<host::Host> h, std::shared_ptr<routing::PeerRouting> r);

}  // namespace p2p::routedhost
