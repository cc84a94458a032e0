/*
 * Checks the text form of the network enums, the dispatch of NotifyBundle, and how
 * RunStreamHandler treats accepted and refused streams. The last of these first occupies a
 * one-thread pool with a handler that waits on a condition variable, then submits a second stream
 * while the thread is held. Mutex, condition variable and flags tie the test thread to the pool
 * thread, so the refusal does not depend on timing.
 */
#include "p2pstack/core/network/network.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "util/testing/test_deadline.h"
#include "p2pstack/testing/fake_network.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::network {
namespace {

// Values outside an enum must still give a text. Direction, Connectedness and Reachability answer
// "(unrecognized)" with parentheses, the two NAT enums "unrecognized" without them.
TEST(NetworkEnums, Texts) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {String(Direction::Unknown), "Unknown"},
      {String(Direction::Inbound), "Inbound"},
      {String(Direction::Outbound), "Outbound"},
      {String(static_cast<Direction>(3)), "(unrecognized)"},
      {String(static_cast<Direction>(-1)), "(unrecognized)"},
      {String(Connectedness::NotConnected), "NotConnected"},
      {String(Connectedness::CannotConnect), "CannotConnect"},
      {String(Connectedness::Limited), "Limited"},
      {String(static_cast<Connectedness>(5)), "(unrecognized)"},
      {String(Reachability::Private), "Private"},
      {String(static_cast<Reachability>(3)), "(unrecognized)"},
      {String(NATDeviceType::Symmetric), "Symmetric"},
      {String(static_cast<NATDeviceType>(3)), "unrecognized"},
      {String(NATTransportProtocol::TCP), "TCP"},
      {String(static_cast<NATTransportProtocol>(2)), "unrecognized"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NotifyBundle, CallsOnlyTheSetOperations) {
  int disconnected = 0;
  NotifyBundle b;
  b.DisconnectedF = [&](Network&, const std::shared_ptr<Conn>&) { ++disconnected; };
  p2p::testing::FakeNetwork fake;
  Network& net = fake;
  // ConnectedF, ListenF and ListenCloseF are empty here, and calling an empty std::function
  // throws, so these three calls pass only because the bundle tests each one first.
  b.Connected(net, nullptr);
  b.Listen(net, multiaddr::Multiaddr());
  b.ListenClose(net, multiaddr::Multiaddr());
  b.Disconnected(net, nullptr);
  EXPECT_EQ(disconnected, 1);
  NoopNotifiee noop;
  noop.Connected(net, nullptr);
}

TEST(RunStreamHandler, RunsOnThePoolAndResetsWhatThePoolRefuses) {
  vantle::util::BlockingPoolOptions opts;
  opts.max_threads = 1;
  // With one thread and no queue, a second job has nowhere to wait while the first runs.
  opts.max_queue = 0;
  vantle::util::BlockingPool pool(opts);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  auto [busy, busy_remote] = p2p::testing::FakeStream::Pair();
  StreamHandler blocking = [&](std::shared_ptr<Stream> s) {
    std::unique_lock<std::mutex> lk(mu);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    (void)s->Close();
  };
  ASSERT_TRUE(RunStreamHandler(pool, blocking, busy).ok());
  {
    // Waiting for `started` proves the handler holds the pool's thread before the second
    // submission. The handler's own wait gives up `mu`, which lets this thread take it again.
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_until(lk, vantle::util::testutil::Soon(), [&] { return started; }));
  }

  auto [refused, refused_remote] = p2p::testing::FakeStream::Pair();
  auto st = RunStreamHandler(pool, [](std::shared_ptr<Stream>) { FAIL() << "must not run"; }, refused);
  EXPECT_EQ(st.error(), vantle::util::ErrPoolFull);
  EXPECT_EQ(refused->ResetCode(), kStreamResourceLimitExceeded);
  uint8_t b[1];
  auto r = refused_remote->Read(b);
  EXPECT_TRUE(vantle::util::Is(r.Err, NewStreamError(kStreamResourceLimitExceeded, true))) << r.Err.Message();

  {
    // The release must precede Shutdown, since the handler waits without a deadline. The
    // WriteClosed check then relies on the handler having finished.
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  pool.Shutdown();
  EXPECT_TRUE(busy->WriteClosed());
}

}  // namespace
}  // namespace p2p::network
