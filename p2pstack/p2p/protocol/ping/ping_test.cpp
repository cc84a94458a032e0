// Ping between two hosts over QUIC on loopback: the latency it records, wrong echoes,
// the answering side's idle limit and stream cap, and the ends of an asking call.
#include "p2pstack/p2p/protocol/ping/ping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/msgio/msgio.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::ping {
namespace {

namespace util = vantle::util;
using basichost::testing::Kind;
using basichost::testing::Node;
using basichost::testing::NodeOptions;
using util::testutil::Soon;
using namespace std::chrono_literals;

util::ContextPtr Ctx() { return util::WithTimeout(nullptr, util::testutil::kSoonAfter).first; }

class PingTest : public ::testing::Test {
 protected:
  Node& Make(NodeOptions o = {}) {
    o.kind = Kind::QUIC;
    o.host.EnablePing = true;
    auto n = basichost::testing::NewNode(std::move(o));
    EXPECT_TRUE(n.ok()) << n.error().Message();
    EXPECT_TRUE((*n)->Listen().ok());
    nodes_.push_back(std::move(*n));
    return *nodes_.back();
  }
  static void Introduce(Node& from, Node& to) {
    from.ps->AddAddrs(to.id, to.swarm->ListenAddresses(), peerstore::TTLPermanent);
  }
  // Before the nodes, so a handler still holding one of its timers as its host closes
  // never outlives it.
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  std::vector<std::unique_ptr<Node>> nodes_;
};

// An answerer that echoes only when told to, and then either faithfully or with one
// byte flipped; it counts the streams it serves.
struct ControlledEcho {
  util::Chan<bool> permits{16};  // true: echo as read; false: flip a byte
  std::atomic<int> streams{0};
  void Serve(std::shared_ptr<network::Stream> s) {
    ++streams;
    std::array<uint8_t, PingSize> buf;
    while (msgio::ReadFull(*s, buf).ok()) {
      auto faithful = permits.Recv();
      if (!faithful) break;
      if (!*faithful) buf[7] ^= 0x01;
      if (s->Write(buf).Err) break;
    }
    (void)s->Reset();
  }
};

TEST_F(PingTest, RoundTripsFeedTheLatencyAndAWrongEchoDoesNot) {
  Node& server = Make();
  // Shared with the handler, which may still be leaving when the test ends.
  auto shared = std::make_shared<ControlledEcho>();
  ControlledEcho& echo = *shared;
  server.host->SetStreamHandler(std::string(ID), [shared](std::shared_ptr<network::Stream> s) { shared->Serve(s); });
  Node& client = Make();
  Introduce(client, server);
  auto [ctx, cancel] = util::WithCancel(Ctx());
  auto results = client.host->PingService()->Ping(ctx, server.id);

  auto next = [&] {
    auto r = results->Recv(Soon());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Result{};
  };
  auto latency = [&] { return client.ps->LatencyEWMA(server.id); };
  // The loop waits for the next echo, so the latency read is that of the delivered ones.
  ASSERT_TRUE(echo.permits.Send(true).ok());
  const auto r1 = next();
  ASSERT_FALSE(r1.Error) << r1.Error.Message();
  EXPECT_GT(r1.RTT, util::Duration::zero());
  EXPECT_EQ(latency(), r1.RTT);  // the first sample as is

  ASSERT_TRUE(echo.permits.Send(true).ok());
  const auto r2 = next();
  ASSERT_FALSE(r2.Error) << r2.Error.Message();
  const double want = 0.9 * static_cast<double>(r1.RTT.count()) + 0.1 * static_cast<double>(r2.RTT.count());
  EXPECT_NEAR(static_cast<double>(latency().count()), want, 1000.0);
  const auto before = latency();

  ASSERT_TRUE(echo.permits.Send(false).ok());
  const auto bad = next();
  EXPECT_TRUE(util::Is(bad.Error, ErrIncorrectEcho)) << bad.Error.Message();
  EXPECT_EQ(bad.Error.Message(), "ping packet was incorrect");
  EXPECT_EQ(bad.RTT, util::Duration::zero());
  EXPECT_EQ(latency(), before);

  // The next exchange runs on the same stream.
  ASSERT_TRUE(echo.permits.Send(true).ok());
  const auto r4 = next();
  EXPECT_FALSE(r4.Error) << r4.Error.Message();
  EXPECT_EQ(echo.streams.load(), 1);

  cancel();
  echo.permits.Close();
  auto last = results->Recv(Soon());
  EXPECT_FALSE(last.ok());  // closed without further results
}

TEST_F(PingTest, ASilentAskerIsClosedAfterTheIdleLimit) {
  util::ManualClock& clock = clock_;
  util::TimerService& timers = timers_;
  NodeOptions so;
  so.host.PingOptions.timers = &timers;
  Node& server = Make(std::move(so));
  Node& client = Make();
  Introduce(client, server);
  const std::string protos[] = {std::string(ID)};
  // Once identify told the client that the server speaks ping, NewStream would leave
  // the negotiation to the first write, and a silent asker would never reach the
  // server: forget it so the negotiation runs at once.
  ASSERT_TRUE(client.host->Connect(Ctx(), client.ps->PeerInfo(server.id)).ok());
  ASSERT_TRUE(client.ps->RemoveProtocols(server.id, protos).ok());
  auto s = client.host->NewStream(Ctx(), server.id, protos);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Silent from the start: the idle timer is the one armed when serving began, beside
  // the stream's cap.
  for (const auto deadline = Soon(); timers.ArmedCount() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(timers.ArmedCount(), 2u);
  clock.Advance(kPingTimeout - 1ms);
  ASSERT_TRUE((*s)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms).ok());
  uint8_t b[1];
  auto r = (*s)->Read(b);
  EXPECT_TRUE(r.Err.Timeout()) << r.Err.Message();  // still open

  clock.Advance(1ms);
  ASSERT_TRUE((*s)->SetReadDeadline(Soon()).ok());
  r = (*s)->Read(b);
  EXPECT_TRUE(util::Is(r.Err, manet::ErrEOF)) << r.Err.Message();  // an orderly close
}

TEST_F(PingTest, ABusyAskerIsStoppedAtTheStreamCap) {
  NodeOptions so;
  so.host.PingOptions.streamLimit = 500ms;
  Node& server = Make(std::move(so));
  Node& client = Make();
  Introduce(client, server);
  auto [ctx, cancel] = util::WithCancel(Ctx());
  const auto start = std::chrono::steady_clock::now();
  auto results = client.host->PingService()->Ping(ctx, server.id);
  int ok = 0;
  Result r;
  for (const auto deadline = Soon(); std::chrono::steady_clock::now() < deadline;) {
    auto got = results->Recv(deadline);
    ASSERT_TRUE(got.ok());
    r = *got;
    if (r.Error) break;
    ++ok;
  }
  EXPECT_TRUE(r.Error);
  EXPECT_GT(ok, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  cancel();
}

TEST_F(PingTest, AnUnreachablePeerGivesOneResult) {
  Node& client = Make();
  auto kp = *crypto::GenerateEd25519Key();
  auto nobody = *peer::IDFromPublicKey(*kp.pub);
  auto results = client.host->PingService()->Ping(Ctx(), nobody);
  auto r = results->Recv(Soon());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Error);
  EXPECT_EQ(r->RTT, util::Duration::zero());
  EXPECT_FALSE(results->Recv(Soon()).ok());
  EXPECT_TRUE(results->Closed());
}

TEST_F(PingTest, ADeadlineBeforeTheFirstEchoGivesNoResult) {
  Node& server = Make();
  auto shared = std::make_shared<ControlledEcho>();  // never permitted to answer
  ControlledEcho& echo = *shared;
  server.host->SetStreamHandler(std::string(ID), [shared](std::shared_ptr<network::Stream> s) { shared->Serve(s); });
  Node& client = Make();
  Introduce(client, server);
  auto results = client.host->PingService()->Ping(util::WithTimeout(nullptr, 2s).first, server.id);
  auto r = results->Recv(Soon());
  EXPECT_FALSE(r.ok());  // closed, nothing delivered
  EXPECT_TRUE(results->Closed());
  echo.permits.Close();
}

// Pings to an answerer that takes their streams and never echoes hold none of the
// asking host's threads while they wait (its pool's idle threads all leave); ending
// the calls still closes every queue.
TEST_F(PingTest, AsksToASilentAnswererHoldNoThread) {
  Node& server = Make();
  std::mutex mu;
  std::vector<std::shared_ptr<network::Stream>> taken;
  server.host->SetStreamHandler(std::string(ID), [&](std::shared_ptr<network::Stream> s) {
    std::lock_guard lk(mu);
    taken.push_back(std::move(s));
  });
  util::BlockingPool pool({.max_threads = 64, .max_queue = 64, .idle_timeout = 100ms, .name = "asking host"});
  NodeOptions co;
  co.host.Pool = &pool;
  Node& client = Make(std::move(co));
  Introduce(client, server);
  ASSERT_TRUE(client.host->Connect(Ctx(), peer::AddrInfo{server.id, server.swarm->ListenAddresses()}).ok());

  constexpr int kAsks = 24;  // more than the peer's share of the pool
  auto [ctx, cancel] = util::WithCancel(Ctx());
  std::vector<std::shared_ptr<ResultChan>> results;
  for (int i = 0; i < kAsks; ++i) results.push_back(client.host->PingService()->Ping(ctx, server.id));
  const auto deadline = Soon();
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (taken.size() == kAsks) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the answerer got " << taken.size() << " streams";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(pool.WaitForThreadsAtMost(2, Soon())) << pool.Threads() << " threads stay";
  for (auto& r : results) EXPECT_FALSE(r->TryRecv().has_value());  // no echo, no result

  cancel();
  for (auto& r : results) {
    EXPECT_FALSE(r->Recv(Soon()).ok());
    EXPECT_TRUE(r->Closed());
  }
  std::lock_guard lk(mu);
  for (auto& s : taken) (void)s->Reset();
}

}  // namespace
}  // namespace p2p::ping
