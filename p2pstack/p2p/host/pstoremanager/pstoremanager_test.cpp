// The peerstore manager on a ManualClock: which disconnected peers lose their keys,
// protocols and metadata, and when.
#include "p2pstack/p2p/host/pstoremanager/pstoremanager.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/basic/testing/forwarding_network.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/testing/fake_network.h"

namespace p2p::pstoremanager {
namespace {

namespace util = vantle::util;
using network::Connectedness;
using namespace std::chrono_literals;

// The network's view at a sweep, set by the test.
class StateNetwork final : public basichost::testing::ForwardingNetwork {
 public:
  StateNetwork() : ForwardingNetwork(std::make_shared<p2p::testing::FakeNetwork>()) {}
  network::Connectedness Connectedness(const peer::ID& p) override {
    std::lock_guard lk(mu);
    auto it = state.find(p);
    return it == state.end() ? network::Connectedness::NotConnected : it->second;
  }
  void Set(const peer::ID& p, network::Connectedness c) {
    std::lock_guard lk(mu);
    state[p] = c;
  }
  std::mutex mu;
  std::map<peer::ID, network::Connectedness> state;
};

class PeerstoreManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ps_ = *peerstore::NewPeerstore();
    em_ = std::move(*bus_->Emitter(event::TypeOf<event::EvtPeerConnectednessChanged>()));
    auto m = PeerstoreManager::New(ps_, bus_, net_, {WithTimerService(timers_)});
    ASSERT_TRUE(m.ok());
    m_ = std::move(*m);
    m_->Start();
  }

  // A peer with a key, a protocol and a value in the store.
  peer::ID Known() {
    auto kp = *crypto::GenerateEd25519Key();
    auto id = *peer::IDFromPublicKey(*kp.pub);
    EXPECT_TRUE(ps_->AddPubKey(id, kp.pub).ok());
    const network::ProtocolID protos[] = {"/x/1"};
    EXPECT_TRUE(ps_->AddProtocols(id, protos).ok());
    EXPECT_TRUE(ps_->Put(id, "k", std::string("v")).ok());
    return id;
  }
  bool Forgotten(const peer::ID& p) {
    auto protos = ps_->GetProtocols(p);
    return protos.ok() && protos->empty() && !ps_->Get(p, "k").ok();
  }
  // Waits until the manager has handled `n` more events or sweeps.
  void WaitHandled(uint64_t n) {
    const auto want = handled_ += n;
    const auto deadline = util::testutil::Soon();
    while (m_->Handled() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(m_->Handled(), want);
  }
  void Emit(const peer::ID& p, Connectedness c) {
    ASSERT_TRUE(em_->Emit(event::EvtPeerConnectednessChanged{p, c}).ok());
    WaitHandled(1);
  }
  // Moves the clock by one sweep interval and waits for the sweep.
  void Sweep() {
    clock_.Advance(30s);
    WaitHandled(1);
  }

  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  std::shared_ptr<event::Bus> bus_ = eventbus::NewBus();
  std::shared_ptr<StateNetwork> net_ = std::make_shared<StateNetwork>();
  std::shared_ptr<peerstore::Peerstore> ps_;
  std::unique_ptr<event::Emitter> em_;
  std::unique_ptr<PeerstoreManager> m_;
  uint64_t handled_ = 0;
};

TEST_F(PeerstoreManagerTest, DisconnectedPeersGoBetween60And90Seconds) {
  // Each row: what happens during the grace period, the network's view at the sweeps,
  // and whether the peer is forgotten by 90 s.
  struct Row {
    const char* name;
    std::optional<Connectedness> laterEvent;  // after the first sweep
    Connectedness atSweep;
    bool forgotten;
  };
  const Row rows[] = {
      {"stays disconnected", std::nullopt, Connectedness::NotConnected, true},
      {"reconnects", Connectedness::Connected, Connectedness::NotConnected, false},
      {"reconnects over a limited connection", Connectedness::Limited, Connectedness::NotConnected, false},
      {"second disconnection keeps the first time", Connectedness::NotConnected, Connectedness::NotConnected, true},
      {"found connected at the sweep", std::nullopt, Connectedness::Connected, false},
      {"found limited at the sweep", std::nullopt, Connectedness::Limited, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = Known();
    Emit(p, Connectedness::NotConnected);
    Sweep();  // 30 s
    if (row.laterEvent) Emit(p, *row.laterEvent);
    net_->Set(p, row.atSweep);
    Sweep();  // 60 s: not yet past the grace period
    EXPECT_FALSE(Forgotten(p));
    Sweep();  // 90 s
    EXPECT_EQ(Forgotten(p), row.forgotten);
    if (!row.forgotten) {
      // Its entry is gone: a later disconnected view alone removes nothing.
      net_->Set(p, Connectedness::NotConnected);
      Sweep();
      Sweep();
      Sweep();
      EXPECT_FALSE(Forgotten(p));
    }
  }
}

TEST_F(PeerstoreManagerTest, CloseForgetsWaitingPeersAtOnce) {
  auto waiting = Known();
  auto connected = Known();
  Emit(waiting, Connectedness::NotConnected);
  Emit(connected, Connectedness::Connected);
  m_->Close();
  EXPECT_TRUE(Forgotten(waiting));
  EXPECT_FALSE(Forgotten(connected));
  m_->Close();  // again: nothing
}

TEST(PeerstoreManager, CloseWithoutStartReturns) {
  auto m = PeerstoreManager::New(*peerstore::NewPeerstore(), eventbus::NewBus(),
                                 std::make_shared<p2p::testing::FakeNetwork>());
  ASSERT_TRUE(m.ok());
  (*m)->Close();
}

}  // namespace
}  // namespace p2p::pstoremanager
