// Test fixture of the peer and link-status tests: a plane record on a ManualClock and
// its own TimerService, in a fresh profile database, whose node is a host over a fake
// network (connections the test adds) with a real peer store; and peer identities.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/dataPlane/cfg/cfg_test_util.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/test_peer_id.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_network.h"
#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding::testing {

// A node face on a FakeNetwork: what the plane asks of its node (network, peer store,
// identity); dials and new streams fail.
class PlaneTestHost final : public p2p::host::Host {
 public:
  PlaneTestHost()
      : self_(NewPeerID()),
        ps_(*p2p::peerstore::NewPeerstore()),
        net_(std::make_shared<p2p::testing::FakeNetwork>(self_)) {}

  p2p::testing::FakeNetwork& net() { return *net_; }

  // Adds an open connection to `remote` whose remote address is `addr`.
  std::shared_ptr<p2p::testing::FakeConn> Connect(const p2p::peer::ID& remote, const std::string& addr,
                                                   const std::string& id = "conn") {
    p2p::testing::FakeConnParams cp;
    cp.id = id;
    cp.local_peer = self_;
    cp.remote_peer = remote;
    cp.remote_addr = *p2p::multiaddr::Multiaddr::FromString(addr);
    cp.local_addr = *p2p::multiaddr::Multiaddr::FromString("/ip4/192.0.2.2/udp/4002/quic-v1");
    auto c = p2p::testing::FakeConn::New(cp);
    net_->AddConn(c);
    return c;
  }

  std::vector<p2p::multiaddr::Multiaddr> Addrs() override { return {}; }
  util::Status Close() override { return {}; }
  std::shared_ptr<p2p::connmgr::ConnManager> ConnManager() override { return nullptr; }
  util::Status Connect(const util::ContextPtr&, const p2p::peer::AddrInfo&) override {
    return util::Error::New("no dials in this test");
  }
  std::shared_ptr<p2p::event::Bus> EventBus() override { return nullptr; }
  p2p::peer::ID ID() const override { return self_; }
  std::shared_ptr<p2p::host::ProtocolSwitch> Mux() override { return nullptr; }
  std::shared_ptr<p2p::network::Network> Network() override { return net_; }
  util::Result<std::shared_ptr<p2p::network::Stream>> NewStream(const util::ContextPtr& ctx, const p2p::peer::ID& peer,
                                                                std::span<const p2p::network::ProtocolID>) override {
    if (open_stream) return open_stream(ctx, peer);
    return util::Error::New("no streams in this test");
  }
  // What NewStream answers; unset, it fails. Set before the plane uses the node.
  std::function<util::Result<std::shared_ptr<p2p::network::Stream>>(const util::ContextPtr&, const p2p::peer::ID&)>
      open_stream;
  std::shared_ptr<p2p::peerstore::Peerstore> Peerstore() override { return ps_; }
  void RemoveStreamHandler(const p2p::network::ProtocolID&) override {}
  void SetStreamHandler(const p2p::network::ProtocolID&, p2p::network::StreamHandler) override {}
  void SetStreamHandlerMatch(const p2p::network::ProtocolID&, p2p::host::MatchFunc,
                             p2p::network::StreamHandler) override {}

 private:
  p2p::peer::ID self_;
  std::shared_ptr<p2p::peerstore::Peerstore> ps_;
  std::shared_ptr<p2p::testing::FakeNetwork> net_;
};

class PlaneTest : public cfg::CfgTest {
 protected:
  void SetUp() override {
    cfg::CfgTest::SetUp();
    NewPlane();
  }
  // A new record (and node) in place of the current one.
  void NewPlane() {
    BuildOptions o;
    o.clock = &clock_;
    o.timers = &timers_;
    dropPlane();
    plane_ = std::make_shared<DataPlane>(1280, o);
    // No agent-to-agent requests: a peer's capabilities stay unconfirmed unless a test
    // scripts the answers.
    plane_->AskTransportCapability = [](const std::string&) -> util::Result<md::TransportCapabilityOutput> {
      return util::Error::New("peer unreachable");
    };
    host_ = std::make_shared<PlaneTestHost>();
  }
  void TearDown() override {
    dropPlane();
    cfg::CfgTest::TearDown();
  }
  // A capability probe may still hold the record and use the clock and the timers: the
  // record goes once it is the test's alone, also when a test makes a new one.
  void dropPlane() {
    EXPECT_TRUE(util::testutil::Eventually([&] { return !plane_ || plane_.use_count() == 1; }));
    plane_.reset();
  }
  // Gives the plane its node (joins during initialisation happen before it has one).
  void AttachHost() { plane_->Host = host_; }

  DataPlane& p() { return *plane_; }

  // Local wall time of today (of the clock's start) at h:m:s.
  static util::WallTime Today(int h, int m, int s) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  // Sets the wall clock to t (steady time moves on by the same amount when later).
  void SetWall(util::WallTime t) {
    const auto d = t - clock_.WallNow();
    if (d > util::Duration::zero()) {
      clock_.Advance(std::chrono::duration_cast<util::Duration>(d));
    } else {
      clock_.SetWallNow(t);
    }
  }

  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  std::shared_ptr<PlaneTestHost> host_;
  DataPlanePtr plane_;
};

}  // namespace vantle::dataplane::forwarding::testing
