// Test support: a network that holds the connections a test adds and notifies its
// notifiees as the swarm does (Connected when a connection enters the table,
// Disconnected when it leaves, synchronously, under the notifiee set's read lock).
// Connectedness follows the table: Connected with one connection that is not
// Limited, Limited when all are, NotConnected without any. It dials nothing: DialPeer
// and NewStream use an existing connection or fail with ErrNoUsableConn. Thread-safe.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "p2pstack/core/network/network.h"

namespace p2p::testing {

class FakeNetwork final : public network::Network {
 public:
  explicit FakeNetwork(peer::ID local = {}) : local_(std::move(local)) {}

  bool CanDial(const peer::ID&, const multiaddr::Multiaddr&) override { return false; }
  vantle::util::Status Close() override;
  vantle::util::Status ClosePeer(const peer::ID& p) override;
  network::Connectedness Connectedness(const peer::ID& p) override;
  std::vector<std::shared_ptr<network::Conn>> Conns() override;
  std::vector<std::shared_ptr<network::Conn>> ConnsToPeer(const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<network::Conn>> DialPeer(const vantle::util::ContextPtr& ctx,
                                                                const peer::ID& p) override;
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> InterfaceListenAddresses() override;
  vantle::util::Status Listen(std::span<const multiaddr::Multiaddr> addrs) override;
  std::vector<multiaddr::Multiaddr> ListenAddresses() override;
  peer::ID LocalPeer() const override { return local_; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr& ctx,
                                                                   const peer::ID& p) override;
  void Notify(std::shared_ptr<network::Notifiee> n) override;
  std::vector<peer::ID> Peers() override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return nullptr; }
  std::shared_ptr<network::ResourceManager> ResourceManager() override;
  void SetStreamHandler(network::StreamHandler handler) override;
  void StopNotify(const std::shared_ptr<network::Notifiee>& n) override;

  // Puts the connection in the table and notifies Connected.
  void AddConn(std::shared_ptr<network::Conn> c);
  // Takes it out (if present) and notifies Disconnected.
  void RemoveConn(const std::shared_ptr<network::Conn>& c);
  // Hands an inbound stream to the handler (false without one).
  bool DeliverStream(std::shared_ptr<network::Stream> s);

 private:
  void NotifyAll(const std::function<void(network::Notifiee&)>& f);

  const peer::ID local_;
  std::mutex mu_;
  std::vector<std::shared_ptr<network::Conn>> conns_;
  std::vector<multiaddr::Multiaddr> listen_;
  network::StreamHandler handler_;
  std::shared_mutex notify_mu_;
  std::vector<std::shared_ptr<network::Notifiee>> notifiees_;
};

}  // namespace p2p::testing
