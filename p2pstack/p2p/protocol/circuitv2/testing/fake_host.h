// A host for the relay fuzz targets: it keeps the stream handlers it is given (so a
// target can hand a stream to the stop handler), answers NewStream with the near end
// of an in-memory stream pair whose far end already holds the target's bytes, and
// has the null connection manager. Everything else is empty. Thread-safe.
#pragma once

#include <map>
#include <mutex>

#include "p2pstack/core/connmgr/connmgr.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::circuitv2::testing {

class FakeHost final : public host::Host {
 public:
  FakeHost() {
    self_ = *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub);
    relay_ = *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub);
    p2p::testing::FakeConnParams cp;
    cp.local_peer = self_;
    cp.remote_peer = relay_;
    cp.remote_addr = *multiaddr::Multiaddr::FromString("/ip4/192.0.2.1/udp/4001/quic-v1");
    cp.local_addr = *multiaddr::Multiaddr::FromString("/ip4/192.0.2.2/udp/4002/quic-v1");
    conn_ = p2p::testing::FakeConn::New(cp);
  }

  // A stream pair on the relay's connection: the near end for the code under test, and
  // the far end, which already carries `input` and then the end of the stream.
  std::pair<std::shared_ptr<p2p::testing::FakeStream>, std::shared_ptr<p2p::testing::FakeStream>> Pair(
      std::span<const uint8_t> input) {
    auto [near, far] = p2p::testing::FakeStream::Pair();
    near->SetConn(conn_);
    (void)far->Write(input);
    (void)far->CloseWrite();
    return {near, far};
  }
  void SetNextInput(std::vector<uint8_t> b) { next_ = std::move(b); }
  network::StreamHandler Handler(const std::string& proto) {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(proto);
    return it == handlers_.end() ? nullptr : it->second;
  }
  const peer::ID& Relay() const { return relay_; }

  std::vector<multiaddr::Multiaddr> Addrs() override { return {}; }
  vantle::util::Status Close() override { return {}; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return cm_; }
  vantle::util::Status Connect(const vantle::util::ContextPtr&, const peer::AddrInfo&) override { return {}; }
  std::shared_ptr<event::Bus> EventBus() override { return nullptr; }
  peer::ID ID() const override { return self_; }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return nullptr; }
  std::shared_ptr<network::Network> Network() override { return nullptr; }
  vantle::util::Result<std::shared_ptr<network::Stream>> NewStream(const vantle::util::ContextPtr&, const peer::ID&,
                                                                   std::span<const network::ProtocolID>) override {
    auto [near, far] = Pair(next_);
    far_ = far;  // kept so the near end's writes have somewhere to go
    return std::shared_ptr<network::Stream>(near);
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return nullptr; }
  void RemoveStreamHandler(const network::ProtocolID& proto) override {
    std::lock_guard lk(mu_);
    handlers_.erase(proto);
  }
  void SetStreamHandler(const network::ProtocolID& proto, network::StreamHandler handler) override {
    std::lock_guard lk(mu_);
    handlers_[proto] = std::move(handler);
  }
  void SetStreamHandlerMatch(const network::ProtocolID& proto, host::MatchFunc, network::StreamHandler h) override {
    SetStreamHandler(proto, std::move(h));
  }

 private:
  std::mutex mu_;
  std::map<std::string, network::StreamHandler> handlers_;
  std::shared_ptr<connmgr::ConnManager> cm_ = std::make_shared<connmgr::NullConnMgr>();
  std::shared_ptr<p2p::testing::FakeConn> conn_;
  std::shared_ptr<p2p::testing::FakeStream> far_;
  std::vector<uint8_t> next_;
  peer::ID self_, relay_;
};

}  // namespace p2p::circuitv2::testing
