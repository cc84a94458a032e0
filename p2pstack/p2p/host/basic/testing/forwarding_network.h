// Test support: a network that passes every call to another one, for tests that
// override a few operations to count or change what a component sees.
#pragma once

#include <memory>

#include "p2pstack/core/network/network.h"

namespace p2p::basichost::testing {

// Each override passes its arguments to the inner network and returns that result unchanged, so a
// test derives from this class and replaces just the operations it wants to watch. Calls the inner
// network makes on itself do not come back through the overrides: a derived DialPeer sees the
// dials asked of the wrapper, not one the inner network starts on its own.
class ForwardingNetwork : public network::Network {
 public:
  // Shares ownership of the inner network. It must not be null, since the methods dereference it
  // without a check.
  explicit ForwardingNetwork(std::shared_ptr<network::Network> inner) : inner_(std::move(inner)) {}
  bool CanDial(const peer::ID& p, const multiaddr::Multiaddr& a) override { return inner_->CanDial(p, a); }
  vantle::util::Status Close() override { return inner_->Close(); }
  vantle::util::Status ClosePeer(const peer::ID& p) override { return inner_->ClosePeer(p); }
  network::Connectedness Connectedness(const peer::ID& p) override { return inner_->Connectedness(p); }
  std::vector<std::shared_ptr<network::Conn>> Conns() override { return inner_->Conns(); }
  std::vector<std::shared_ptr<network::Conn>> ConnsToPeer(const peer::ID& p) override {
    return inner_->ConnsToPeer(p);
  }
  vantle::util::Result<std::shared_ptr<network::Conn>> DialPeer(const vantle::util::ContextPtr& ctx,
                                                                const peer::ID& p) override {
    return inner_->DialPeer(ctx, p);
  }
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() override {
    return inner_->InterfaceListenAddresses();
  }
  vantle::util::Status Listen(std::span<const multiaddr::Multiaddr> addrs) override { return inner_->Listen(addrs); }
  std::vector<multiaddr::Multiaddr> ListenAddresses() override { return inner_->ListenAddresses(); }
  peer::ID LocalPeer() const override { return inner_->LocalPeer(); }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr& ctx,
                                                                   const peer::ID& p) override {
    return inner_->NewStream(ctx, p);
  }
  // The notifiee is registered with the inner network itself; the wrapper keeps no list, so
  // StopNotify has to be forwarded too.
  void Notify(std::shared_ptr<network::Notifiee> n) override { inner_->Notify(std::move(n)); }
  std::vector<peer::ID> Peers() override { return inner_->Peers(); }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return inner_->Peerstore(); }
  std::shared_ptr<network::ResourceManager> ResourceManager() override { return inner_->ResourceManager(); }
  void SetStreamHandler(network::StreamHandler h) override { inner_->SetStreamHandler(std::move(h)); }
  void StopNotify(const std::shared_ptr<network::Notifiee>& n) override { inner_->StopNotify(n); }

 protected:
  // Protected so that an override can do its counting and then still reach the real operation.
  std::shared_ptr<network::Network> inner_;
};

}  // namespace p2p::basichost::testing
