// Test support: transports that connect swarms of one process through memory.
//
// A MemoryNetwork is the medium: MemoryTransport::Listen registers a listener under
// its address there, and Dial of any transport on the same network connects to the
// listener of the address it is given (without a trailing "/p2p" component). No socket
// is opened, so any address shape works ("/ip4/127.0.0.1/tcp/1", ".../quic-v1",
// "/memory/7"), and two swarms of one test reach each other at once.
//
// A dial makes a connected pair of MemoryConns, hands one to the listener (bounded
// backlog) and returns the other; both are already secured and multiplexed: each end
// reports its own and the other transport's peer, streams opened on one end arrive
// at the other's AcceptStream as FakeStream pairs, and a close of either end closes
// both (the other end sees a remote ConnError with the code). Variants, set in
// MemoryTransportParams:
// - datagrams: the connections are DatagramCapableConns, as QUIC's with datagrams on
//   (datagrams up to transport::kQUICMaxDatagramSize reach the other end; a full
//   receive queue drops them, as a network would); without, none are;
// - proxy and limited: a relay-like transport whose connections report Limited; the
//   side that accepts a proxy's dial sees the remote address "/memory/0/p2p-circuit";
// - listen_order, resolve and skip_resolve: the optional transport operations;
// - progress: DialWithUpdates offers the handshake-progressed update before it
//   returns the connection, as the TCP transport does between its TCP handshake and
//   its upgrade.
//
// Dial fails with "connection refused" when nobody listens on the address, with a
// peer-ID mismatch (sec::ErrPeerIDMismatch) when the listener's peer is not the one
// expected, and with the context's error once it has ended. Every operation is safe
// from any thread; Accept, AcceptStream and ReceiveDatagram block as their contracts say,
// and AcceptAsync and AcceptStreamAsync wait without a thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "util/chan.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/transport/transport.h"

namespace p2p::testing {

class MemoryListener;
class MemoryTransport;

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  static std::shared_ptr<MemoryNetwork> New();

  // The listener on `addr`, or null.
  std::shared_ptr<MemoryListener> ListenerAt(const multiaddr::Multiaddr& addr) const;
  // A port forward: a dial of `outside` reaches the listener at `inside`. The dialer
  // sees `outside` as the remote address, the accepting side its own `inside`.
  void Forward(const multiaddr::Multiaddr& outside, const multiaddr::Multiaddr& inside);

 private:
  friend class MemoryTransport;
  friend class MemoryListener;
  MemoryNetwork() = default;
  vantle::util::Status Register(const multiaddr::Multiaddr& addr, const std::shared_ptr<MemoryListener>& l);
  void Unregister(const multiaddr::Multiaddr& addr, const MemoryListener* l);

  // Where a dial of `addr` arrives.
  multiaddr::Multiaddr Inside(const multiaddr::Multiaddr& addr) const;

  mutable std::mutex mu_;
  std::map<multiaddr::Multiaddr, std::weak_ptr<MemoryListener>> listeners_;
  std::map<multiaddr::Multiaddr, multiaddr::Multiaddr> forwards_;
};

struct MemoryTransportParams {
  peer::ID local_peer;
  crypto::PubKeyPtr local_key;
  // Multiaddress protocol codes; the transport dials addresses holding one of them.
  std::vector<int> protocols = {static_cast<int>(multiaddr::P_MEMORY)};
  bool datagrams = false;
  bool proxy = false;
  bool limited = false;  // the connections report Limited (a limited relay)
  int listen_order = 0;
  bool skip_resolve = false;
  // The transport's Resolve; null: the address itself.
  std::function<vantle::util::Result<std::vector<multiaddr::Multiaddr>>(const multiaddr::Multiaddr&)> resolve;
  bool progress = true;  // DialWithUpdates offers the handshake-progressed update
  // The local address of dialled connections, as the accepting side sees it as its
  // remote; empty: "/memory/0".
  multiaddr::Multiaddr dial_from;
};

class MemoryTransport final : public transport::Transport,
                              public transport::DialUpdater,
                              public transport::Resolver,
                              public transport::SkipResolver,
                              public transport::ListenOrderer,
                              public std::enable_shared_from_this<MemoryTransport> {
 public:
  static std::shared_ptr<MemoryTransport> New(std::shared_ptr<MemoryNetwork> net, MemoryTransportParams params);
  // The circuit-relay client as the swarm sees it: code 290, a proxy, never resolved,
  // its connections limited; it dials "/p2p-circuit" addresses.
  static std::shared_ptr<MemoryTransport> Relay(std::shared_ptr<MemoryNetwork> net, peer::ID local,
                                                crypto::PubKeyPtr key = nullptr);

  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  vantle::util::Status Close() override;
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Dial(const vantle::util::ContextPtr& ctx,
                                                                     const multiaddr::Multiaddr& raddr,
                                                                     const peer::ID& p) override;
  vantle::util::Result<std::shared_ptr<transport::Listener>> Listen(const multiaddr::Multiaddr& laddr) override;
  std::vector<int> Protocols() const override { return params_.protocols; }
  bool Proxy() const override { return params_.proxy; }

  vantle::util::Result<std::shared_ptr<transport::CapableConn>> DialWithUpdates(
      const vantle::util::ContextPtr& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      transport::DialUpdateQueue* updates) override;
  vantle::util::Result<std::vector<multiaddr::Multiaddr>> Resolve(const vantle::util::ContextPtr& ctx,
                                                                  const multiaddr::Multiaddr& maddr) override;
  bool SkipResolve(const vantle::util::ContextPtr&, const multiaddr::Multiaddr&) override {
    return params_.skip_resolve;
  }
  int ListenOrder() const override { return params_.listen_order; }

  const MemoryTransportParams& params() const { return params_; }
  // Dials made so far (each address as given), and Close calls.
  std::vector<multiaddr::Multiaddr> Dials() const;
  int CloseCount() const;

 private:
  MemoryTransport(std::shared_ptr<MemoryNetwork> net, MemoryTransportParams params)
      : net_(std::move(net)), params_(std::move(params)) {}

  const std::shared_ptr<MemoryNetwork> net_;
  const MemoryTransportParams params_;
  mutable std::mutex mu_;
  std::vector<multiaddr::Multiaddr> dials_;
  int closes_ = 0;
};

class MemoryListener final : public transport::Listener {
 public:
  // How many dialled connections wait for Accept before dials are refused.
  static constexpr size_t kBacklog = 16;

  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Accept() override;
  void AcceptAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                   AcceptDone done) override;
  manet::NetAddr Addr() const override { return {"memory", addr_.String()}; }
  vantle::util::Status Close() override;
  multiaddr::Multiaddr Multiaddr() const override { return addr_; }

 private:
  friend class MemoryTransport;
  MemoryListener(std::weak_ptr<MemoryTransport> t, std::shared_ptr<MemoryNetwork> net, multiaddr::Multiaddr addr)
      : transport_(std::move(t)), net_(std::move(net)), addr_(std::move(addr)) {}
  bool Push(std::shared_ptr<transport::CapableConn> c) { return accepted_.TrySend(std::move(c)); }

  const std::weak_ptr<MemoryTransport> transport_;
  const std::shared_ptr<MemoryNetwork> net_;
  const multiaddr::Multiaddr addr_;
  vantle::util::Chan<std::shared_ptr<transport::CapableConn>> accepted_{kBacklog};
};

}  // namespace p2p::testing
