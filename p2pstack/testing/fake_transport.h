// Test support: transports and listeners that make FakeCapableConns.
//
// FakeTransport handles the protocol codes it is given, dials any address its CanDial
// predicate accepts (the default: an address holding one of its codes) and records
// every dial. A dial offers the handshake-progressed update on the update queue
// without waiting, then answers with the scripted error for the address or a new
// connection. It has every optional extension (DialUpdater, Resolver, SkipResolver,
// ListenOrderer, CertHashAdder), each settable. Two presets:
// - RelayLike(): the circuit-relay client as the swarm sees it: code 290, Proxy true,
//   dials any "p2p-circuit" address, never resolved, its connections Limited;
// - Ordered(codes, order): a direct transport whose listeners open in `order`.
//
// FakeListener hands out the connections the test pushes; Close ends Accept with
// transport::ErrListenerClosed. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "util/chan.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/testing/fake_conn.h"

namespace p2p::testing {

class FakeListener final : public transport::Listener {
 public:
  explicit FakeListener(multiaddr::Multiaddr addr);
  vantle::util::Result<std::shared_ptr<transport::CapableConn>> Accept() override;
  void AcceptAsync(const vantle::util::ContextPtr& ctx, vantle::util::JobTarget& target,
                   AcceptDone done) override;
  manet::NetAddr Addr() const override { return {"fake", addr_.String()}; }
  vantle::util::Status Close() override;
  multiaddr::Multiaddr Multiaddr() const override { return addr_; }

  // An inbound connection for Accept (false once closed).
  bool Push(std::shared_ptr<transport::CapableConn> c);
  bool Closed() const { return accepted_.Closed(); }

 private:
  const multiaddr::Multiaddr addr_;
  vantle::util::Chan<std::shared_ptr<transport::CapableConn>> accepted_{16};
};

struct FakeTransportParams {
  std::vector<int> protocols;
  bool proxy = false;
  // Null: an address holding one of `protocols`.
  std::function<bool(const multiaddr::Multiaddr&)> can_dial;
  int listen_order = 0;
  bool skip_resolve = false;
  // Null: the address itself.
  std::function<vantle::util::Result<std::vector<multiaddr::Multiaddr>>(const multiaddr::Multiaddr&)> resolve;
  // Statistics of the connections it makes (Limited for a relay).
  network::ConnStats conn_stats;
  peer::ID local_peer;
  // Completes an address with its certificate hashes (false: cannot); null: the
  // address unchanged, false.
  std::function<std::pair<multiaddr::Multiaddr, bool>(const multiaddr::Multiaddr&)> add_cert_hashes;
};

class FakeTransport final : public transport::Transport,
                            public transport::DialUpdater,
                            public transport::Resolver,
                            public transport::SkipResolver,
                            public transport::ListenOrderer,
                            public transport::CertHashAdder,
                            public std::enable_shared_from_this<FakeTransport> {
 public:
  static std::shared_ptr<FakeTransport> New(FakeTransportParams params);
  static std::shared_ptr<FakeTransport> RelayLike();
  static std::shared_ptr<FakeTransport> Ordered(std::vector<int> protocols, int listen_order);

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
  std::pair<multiaddr::Multiaddr, bool> AddCertHashes(const multiaddr::Multiaddr& addr) override {
    return params_.add_cert_hashes ? params_.add_cert_hashes(addr) : std::pair{addr, false};
  }

  // Dials of `addr` fail with `err` (an empty error clears the script).
  void SetDialError(const multiaddr::Multiaddr& addr, vantle::util::Error err);

  struct DialRecord {
    multiaddr::Multiaddr addr;
    peer::ID peer;
  };
  std::vector<DialRecord> Dials() const;
  std::vector<std::shared_ptr<FakeListener>> Listeners() const;
  int CloseCount() const;

 private:
  explicit FakeTransport(FakeTransportParams params) : params_(std::move(params)) {}
  const FakeTransportParams params_;
  mutable std::mutex mu_;
  std::map<multiaddr::Multiaddr, vantle::util::Error> dial_errors_;
  std::vector<DialRecord> dials_;
  std::vector<std::shared_ptr<FakeListener>> listeners_;
  int closes_ = 0;
};

}  // namespace p2p::testing
