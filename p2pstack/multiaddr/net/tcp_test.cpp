/*
 * Checks the contract of stream connections and TCP listeners with real sockets on the loopback
 * interface. The connection tests run once over TCP and once over an in-process pipe, taking two
 * joined ends from a factory, so both kinds must behave alike. The listener tests cover blocking
 * and asynchronous accepts, with a shared recorder collecting completions so that a lost or
 * doubled one shows up in its count. Where one side blocks, a helper thread plays the other, and
 * its results are read only after the join. Short sleeps merely make the waiting case likely.
 */
#include "p2pstack/multiaddr/net/tcp.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/self_figures.h"
#include "util/chan.h"
#include "util/executor.h"
#include "util/fd_poller.h"
#include "util/testing/completion_recorder.h"
#include "util/testing/test_deadline.h"

namespace p2p::manet {
namespace {

using multiaddr::Multiaddr;
using vantle::util::testutil::Soon;
using namespace std::chrono_literals;

using ConnPair = std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>;

// Accept blocks, so it runs on its own thread while this one dials the port the listener picked.
// The join comes before `accepted` is read, which orders the thread's write before the read. The
// listener can be closed afterwards because both ends already exist.
ConnPair TCPPair() {
  auto l = ListenTCP(*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  EXPECT_TRUE(l.ok()) << l.status().Message();
  std::shared_ptr<Conn> accepted;
  std::thread t([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c.ok()) << c.status().Message();
    accepted = *c;
  });
  auto d = DialTCP(vantle::util::Background(), (*l)->Multiaddr());
  t.join();
  EXPECT_TRUE(d.ok()) << d.status().Message();
  (void)(*l)->Close();
  return {*d, accepted};
}

ConnPair PipePair() { return *Pipe(); }

// The name becomes the suffix of the generated test name, so it must be unique in the table and
// hold only letters, digits and underscores.
struct Kind {
  const char* name;
  ConnPair (*make)();
};
const Kind kKinds[] = {{"tcp", TCPPair}, {"pipe", PipePair}};

class ConnTest : public ::testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Streams, ConnTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Call sites pass the result as a temporary, which lives until the end of the full expression and
// so outlasts the Write call.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_P(ConnTest, BytesFlowAndPeerCloseReadsAsEOF) {
  auto [a, b] = GetParam().make();
  ASSERT_TRUE(a && b);
  // The addresses are compared crosswise: what one end calls local, the other must call remote, in
  // the multiaddress form and in the socket form.
  EXPECT_EQ(a->LocalMultiaddr(), b->RemoteMultiaddr());
  EXPECT_EQ(a->RemoteAddr(), b->LocalAddr());
  auto w = a->Write(Bytes("hello"));
  EXPECT_EQ(w.N, 5u);
  EXPECT_FALSE(w.Err);
  std::vector<uint8_t> buf(16);
  auto r = b->Read(buf);
  ASSERT_EQ(r.N, 5u);
  EXPECT_FALSE(r.Err);
  ASSERT_TRUE(a->Close().ok());
  r = b->Read(buf);
  EXPECT_EQ(r.N, 0u);
  EXPECT_EQ(r.Err, ErrEOF);
  // Everything on a closed connection fails with the closed error, Close included.
  EXPECT_EQ(a->Read(buf).Err, ErrNetClosing);
  EXPECT_EQ(a->Write(Bytes("x")).Err, ErrNetClosing);
  EXPECT_EQ(a->Close().error(), ErrNetClosing);
  EXPECT_EQ(a->SetDeadline(Soon()).error(), ErrNetClosing);
}

TEST_P(ConnTest, DeadlinesEndWaitsAndMovingOneReachesAWaiter) {
  auto [a, b] = GetParam().make();
  std::vector<uint8_t> buf(16);
  // A deadline in the past fails at once.
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() - 1s).ok());
  auto r = b->Read(buf);
  EXPECT_EQ(r.Err, ErrIOTimeout);
  EXPECT_TRUE(r.Err.Timeout() && r.Err.Temporary());
  // Cleared, a read waits; a deadline set meanwhile ends it.
  ASSERT_TRUE(b->SetReadDeadline(kNoDeadline).ok());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);  // lets the read start waiting; not a bound
    (void)b->SetReadDeadline(std::chrono::steady_clock::now());
  });
  // Should the helper set the deadline before this read starts, the deadline is already past and
  // the read still times out. The sleep decides only which path is tested, not the result.
  r = b->Read(buf);
  t.join();
  EXPECT_EQ(r.Err, ErrIOTimeout);
  // A write that fills the socket buffers stops at its deadline with what it wrote.
  ASSERT_TRUE(a->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms).ok());
  // 64 << 20 is 67,108,864 bytes, meant to exceed what the socket buffers take while `b` reads
  // nothing. The write must then stall and report a partial count.
  std::vector<uint8_t> big(64 << 20);
  auto w = a->Write(big);
  EXPECT_EQ(w.Err, ErrIOTimeout);
  EXPECT_LT(w.N, big.size());
}

TEST_P(ConnTest, CloseUnblocksAWaitingRead) {
  auto [a, b] = GetParam().make();
  std::vector<uint8_t> buf(16);
  IOResult r;
  // `r` belongs to the thread until the join. If Close wins the race, the read finds a closed
  // connection and gives the same error.
  std::thread t([&] { r = b->Read(buf); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b->Close().ok());
  t.join();
  EXPECT_EQ(r.Err, ErrNetClosing);
}

TEST_P(ConnTest, TryReadNeverBlocks) {
  auto [a, b] = GetParam().make();
  // `pr` is a second view of the object that `b` owns, so it is valid only while `b` is held.
  auto* pr = dynamic_cast<PollableReader*>(b.get());
  ASSERT_NE(pr, nullptr);
  EXPECT_GE(pr->ReadinessFd(), 0);
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(pr->TryRead(buf).Err, ErrWouldBlock);
  (void)a->Write(Bytes("abc"));
  IOResult r;
  // TCP may deliver the bytes a moment after Write returns, so the read is retried until the
  // limit. If that passes, `r` still holds ErrWouldBlock and the check below fails instead of
  // hanging.
  for (auto until = Soon(); std::chrono::steady_clock::now() < until;) {
    r = pr->TryRead(buf);
    if (r.Err != ErrWouldBlock) break;
  }
  EXPECT_EQ(r.N, 3u);
  (void)a->Close();
  for (auto until = Soon(); std::chrono::steady_clock::now() < until;) {
    r = pr->TryRead(buf);
    if (r.Err != ErrWouldBlock) break;
  }
  EXPECT_EQ(r.Err, ErrEOF);
  (void)b->Close();
  EXPECT_EQ(pr->TryRead(buf).Err, ErrNetClosing);
}

TEST(TCPListener, CloseUnblocksAcceptAndLaterAcceptsFail) {
  auto l = *ListenTCP(*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  // The port asked for was 0, so a differing address shows that the listener reports the port it
  // really got.
  EXPECT_NE(l->Multiaddr().String(), "/ip4/127.0.0.1/tcp/0");
  vantle::util::Error err;
  std::thread t([&] { err = l->Accept().status(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(l->Close().ok());
  t.join();
  EXPECT_EQ(err, ErrNetClosing);
  EXPECT_EQ(l->Accept().error(), ErrNetClosing);
  EXPECT_EQ(l->Close().error(), ErrNetClosing);
}

using Accepted = vantle::util::testutil::CompletionRecorder<std::shared_ptr<Conn>>;

std::shared_ptr<Listener> Loopback() { return *ListenTCP(*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")); }

TEST(TCPListener, PendingAcceptsHoldNoThreadsAndEachCompletes) {
  Accepted accepted;
  {
    // The shared threads (executor, poller) exist before counting.
    auto warm = Loopback();
    warm->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
    auto d = *DialTCP(vantle::util::Background(), warm->Multiaddr());
    ASSERT_TRUE(accepted.Next().ok());
  }
  constexpr int kListeners = 100;
  std::vector<std::shared_ptr<Listener>> listeners;
  for (int i = 0; i < kListeners; ++i) listeners.push_back(Loopback());
  // Counted after the listeners exist but before the accepts, so a rise could come only from the
  // pending accepts. Fewer threads are fine, hence "at most" below.
  const std::size_t before = vantle::platform::testing::ThreadCount();
  for (auto& l : listeners) l->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  EXPECT_LE(vantle::platform::testing::ThreadCount(), before);

  std::set<std::string> dialled, got;
  std::vector<std::shared_ptr<Conn>> keep;
  for (auto& l : listeners) {
    auto d = *DialTCP(vantle::util::Background(), l->Multiaddr());
    dialled.insert(d->LocalMultiaddr().String());
    keep.push_back(d);
  }
  // Completions may arrive in an order other than that of the dials, so the two sides are compared
  // as sets. A dialler's local address is the remote address its accepted end sees.
  for (int i = 0; i < kListeners; ++i) {
    auto c = accepted.Next();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    got.insert((*c)->RemoteMultiaddr().String());
  }
  EXPECT_EQ(got, dialled);
  // The one extra call is the warm-up accept: 100 + 1 = 101.
  EXPECT_EQ(accepted.Calls(), kListeners + 1);
}

TEST(TCPListener, PendingAcceptEndsOnceOnCancelOrClose) {
  auto l = Loopback();
  Accepted accepted;
  auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
  l->AcceptAsync(ctx, vantle::util::DefaultExecutor(), accepted.Done());
  cancel();
  EXPECT_EQ(accepted.Next().error(), vantle::util::ErrCanceled);
  // A connection that arrives after the cancellation waits for the next accept.
  auto d = *DialTCP(vantle::util::Background(), l->Multiaddr());
  l->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  auto c = accepted.Next();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->RemoteMultiaddr(), d->LocalMultiaddr());

  l->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  l->AcceptAsync(ctx, vantle::util::DefaultExecutor(), accepted.Done());  // done already
  // Two accepts were started, and the one with the finished context must complete first, leaving
  // the other pending until Close ends it.
  EXPECT_EQ(accepted.Next().error(), vantle::util::ErrCanceled);
  ASSERT_TRUE(l->Close().ok());
  EXPECT_EQ(accepted.Next().error(), ErrNetClosing);
  EXPECT_EQ(l->Close().error(), ErrNetClosing);
  l->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
  EXPECT_EQ(accepted.Next().error(), ErrNetClosing);
  EXPECT_TRUE(accepted.Quiet());
  // The five calls are the cancelled accept, the connected one, the one started with a finished
  // context, the one ended by Close and the one started after Close.
  EXPECT_EQ(accepted.Calls(), 5);
}

// Close racing a dial: the pending accept ends exactly once, with the connection or
// with the closed error (ThreadSanitizer watches the hand-over and the descriptor).
TEST(TCPListener, CloseRacingAnArrivalCompletesTheAcceptOnce) {
  constexpr int kRounds = 100;
  Accepted accepted;
  int conns = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto l = Loopback();
    l->AcceptAsync(nullptr, vantle::util::DefaultExecutor(), accepted.Done());
    // The result is ignored because in even rounds the listener may close before the dial gets
    // through.
    std::thread dialer([&] { (void)DialTCP(vantle::util::Background(), l->Multiaddr()); });
    if (i % 2 == 1) dialer.join();  // connected: the poller's accept races the close
    (void)l->Close();
    // The thread uses `l` by reference and must be joined before either leaves scope; destroying a
    // joinable std::thread ends the process. Odd rounds have joined already.
    if (dialer.joinable()) dialer.join();
    auto r = accepted.Next();
    if (r.ok()) {
      ++conns;
    } else {
      EXPECT_EQ(r.error(), ErrNetClosing);
    }
  }
  EXPECT_TRUE(accepted.Quiet());
  EXPECT_EQ(accepted.Calls(), kRounds);
  // Only printed, since the split between the two outcomes depends on timing.
  std::printf("arrival won %d of %d rounds\n", conns, kRounds);
}

TEST(TCPListener, DescriptorExhaustionIsTemporary) {
  auto l = *ListenTCP(*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  // Dialled before the limit drops, because connecting needs a descriptor too. The connection then
  // waits in the listener's queue.
  auto d = DialTCP(vantle::util::Background(), l->Multiaddr());
  ASSERT_TRUE(d.ok());
  // The lowest free descriptor number becomes the limit, so accept gets EMFILE. The
  // sanitizer's type check needs descriptors of its own on first sight of a type, so
  // the error's type is seen once before.
  EXPECT_TRUE(NewTemporaryError("warm-up").Temporary());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free number, and the limit is one above the highest number allowed. If
  // it returns 12, then 0 to 11 are in use and a limit of 12 leaves none for accept.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // Copying `old` keeps the hard limit, so the soft limit can be raised again without privileges.
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = l->Accept();
  // Restored before `r` is checked, so that a failed check does not leave the later tests short of
  // descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Temporary()) << r.error().Message();
  EXPECT_NE(r.error().Message().find("too many open files"), std::string::npos);
  // With descriptors back, the same connection is accepted.
  EXPECT_TRUE(l->Accept().ok());
}

TEST(DialTCP, RefusedAndCancelledDialsFail) {
  auto l = *ListenTCP(*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  const Multiaddr addr = l->Multiaddr();
  (void)l->Close();
  auto r = DialTCP(vantle::util::Background(), addr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos) << r.error().Message();
  auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
  cancel();
  r = DialTCP(ctx, addr);
  ASSERT_FALSE(r.ok());
  // The dial error carries the cancellation as its cause, so it is matched with Is and not by
  // equality.
  EXPECT_TRUE(vantle::util::Is(r.error(), vantle::util::ErrCanceled)) << r.error().Message();
  EXPECT_FALSE(DialTCP(vantle::util::Background(), *Multiaddr::FromString("/ip4/127.0.0.1/udp/1")).ok());
}

TEST(NetAddr, ConvertsBothWays) {
  // The IPv6 case matters because its socket form needs brackets to keep the port apart from the
  // address.
  const std::pair<const char*, const char*> cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "127.0.0.1:4001"}, {"/ip6/::1/tcp/80", "[::1]:80"}};
  for (auto [ma, text] : cases) {
    auto na = ToNetAddr(*Multiaddr::FromString(ma));
    ASSERT_TRUE(na.ok()) << ma;
    EXPECT_EQ(na->Address, text);
    EXPECT_EQ(FromNetAddr(*na)->String(), ma);
  }
}

}  // namespace
}  // namespace p2p::manet
