// Test support for the fuzz targets: a host whose every new stream is the near end of
// an in-memory pair whose far end already holds the target's bytes (then the end of
// the stream), on a relayed connection of the chosen direction; dials fail at once.
// It has a real peer store and a fake network, so the hole-punching code runs its
// whole path. Also an identify service that does nothing. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "p2pstack/core/connmgr/connmgr.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/protocol/identify/id_service.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_network.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::holepunch::testing {

class FuzzHost final : public host::Host {
 public:
  explicit FuzzHost(network::Direction dir) {
    self_ = *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub);
    remote_ = *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub);
    ps_ = *peerstore::NewPeerstore();
    net_ = std::make_shared<p2p::testing::FakeNetwork>(self_);
    p2p::testing::FakeConnParams cp;
    cp.local_peer = self_;
    cp.remote_peer = remote_;
    cp.remote_addr = *multiaddr::Multiaddr::FromString("/ip4/192.0.2.1/udp/4001/quic-v1/p2p-circuit");
    cp.local_addr = *multiaddr::Multiaddr::FromString("/ip4/192.0.2.2/udp/4002/quic-v1");
    cp.stats.Stats.Direction = dir;
    cp.stats.Stats.Limited = true;
    conn_ = p2p::testing::FakeConn::New(cp);
  }

  // The near end of a pair on the relayed connection; its far end holds `input`.
  std::shared_ptr<p2p::testing::FakeStream> Stream(std::span<const uint8_t> input) {
    auto [near, far] = p2p::testing::FakeStream::Pair();
    near->SetConn(conn_);
    (void)far->Write(input);
    (void)far->CloseWrite();
    std::lock_guard lk(mu_);
    fars_.push_back(far);  // the near end's writes need somewhere to go
    return near;
  }
  void SetInput(std::vector<uint8_t> b) {
    std::lock_guard lk(mu_);
    input_ = std::move(b);
    fars_.clear();
  }
  const peer::ID& Remote() const { return remote_; }

  std::vector<multiaddr::Multiaddr> Addrs() override { return {}; }
  vantle::util::Status Close() override { return {}; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return cm_; }
  vantle::util::Status Connect(const vantle::util::ContextPtr&, const peer::AddrInfo&) override {
    return vantle::util::Error::New("no dials while fuzzing");
  }
  std::shared_ptr<event::Bus> EventBus() override { return nullptr; }
  peer::ID ID() const override { return self_; }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return nullptr; }
  std::shared_ptr<network::Network> Network() override { return net_; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr&, const peer::ID&,
                                                                   std::span<const network::ProtocolID>) override {
    std::vector<uint8_t> in;
    {
      std::lock_guard lk(mu_);
      in = input_;
    }
    return std::shared_ptr<network::Stream>(Stream(in));
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return ps_; }
  void RemoveStreamHandler(const network::ProtocolID&) override {}
  void SetStreamHandler(const network::ProtocolID&, network::StreamHandler) override {}
  void SetStreamHandlerMatch(const network::ProtocolID&, host::MatchFunc, network::StreamHandler) override {}

 private:
  std::mutex mu_;
  std::vector<uint8_t> input_;
  std::vector<std::shared_ptr<p2p::testing::FakeStream>> fars_;
  std::shared_ptr<connmgr::ConnManager> cm_ = std::make_shared<connmgr::NullConnMgr>();
  std::shared_ptr<peerstore::Peerstore> ps_;
  std::shared_ptr<p2p::testing::FakeNetwork> net_;
  std::shared_ptr<p2p::testing::FakeConn> conn_;
  peer::ID self_, remote_;
};

class NoIdentify final : public identify::IDService {
 public:
  vantle::util::Status Close() override { return {}; }
  void IdentifyConn(const std::shared_ptr<network::Conn>&) override {}
  std::shared_ptr<identify::Signal> IdentifyWait(const std::shared_ptr<network::Conn>&) override {
    auto s = std::make_shared<identify::Signal>(0);
    s->Close();
    return s;
  }
  std::vector<multiaddr::Multiaddr> ObservedAddrsFor(const multiaddr::Multiaddr&) override { return {}; }
  std::vector<multiaddr::Multiaddr> OwnObservedAddrs() override { return {}; }
  void Start() override {}
};

// Traces into nothing, but builds every event.
class DiscardTracer final : public EventTracer {
 public:
  void Trace(Event) override {}
};

}  // namespace p2p::holepunch::testing
