#include "util/fd_poller.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "util/chan.h"
#include "util/executor.h"
#include "util/testing/test_deadline.h"

namespace vantle::util {
namespace {

using testutil::Soon;

std::size_t ThreadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  UniqueFd a, b;
};

TEST(FdPoller, OneCallbackPerArmingOnTheOwnersQueue) {
  Executor ex(2);
  auto q = SerialQueue::Create(ex);
  FdPoller poller;
  SocketPair sp;
  Chan<bool> fired(8);
  auto w = poller.Watch(sp.b.get(), q, [&] { (void)fired.TrySend(q->IsCurrent()); });
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(::write(sp.a.get(), "x", 1), 1);
  // Not armed: nothing fires yet; armed: exactly one callback although the data stays.
  ASSERT_TRUE((*w)->Arm().ok());
  auto on_queue = fired.Recv(Soon());
  ASSERT_TRUE(on_queue.ok());
  EXPECT_TRUE(*on_queue);
  EXPECT_FALSE(fired.Recv(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)).ok());
  ASSERT_TRUE((*w)->Arm().ok());
  EXPECT_TRUE(fired.Recv(Soon()).ok());
  // Cancelled, it never fires again and cannot be armed.
  (*w)->Cancel();
  EXPECT_FALSE((*w)->Arm().ok());
  EXPECT_EQ(poller.WatchCount(), 0u);
}

TEST(FdPoller, HangUpFiresAndCallbackMayRearm) {
  Executor ex(2);
  auto q = SerialQueue::Create(ex);
  FdPoller poller;
  SocketPair sp;
  Chan<int> reads(8);
  std::unique_ptr<FdWatch> w;
  auto r = poller.Watch(sp.b.get(), q, [&] {
    char buf[8];
    const ssize_t n = ::read(sp.b.get(), buf, sizeof buf);
    if (n < 0) {
      (void)w->Arm();  // nothing yet: wait again
      return;
    }
    (void)reads.TrySend(static_cast<int>(n));
    if (n > 0) (void)w->Arm();
  });
  ASSERT_TRUE(r.ok());
  w = std::move(*r);
  ASSERT_TRUE(w->Arm().ok());
  ASSERT_EQ(::write(sp.a.get(), "ab", 2), 2);
  EXPECT_EQ(reads.Recv(Soon()).value_or(-1), 2);
  sp.a.reset();
  EXPECT_EQ(reads.Recv(Soon()).value_or(-1), 0);  // end of stream
  w->Cancel();
}

// A writer whose send buffer filled waits for room: armed for writing only, it fires
// once the peer drained, not while the buffer stays full, and not for readable data.
TEST(FdPoller, WritableArmingFiresWhenRoomReturns) {
  Executor ex(2);
  auto q = SerialQueue::Create(ex);
  FdPoller poller;
  SocketPair sp;
  char chunk[4096] = {};
  while (::write(sp.a.get(), chunk, sizeof chunk) > 0) {
  }
  ASSERT_EQ(::write(sp.b.get(), "x", 1), 1);  // a is readable, but not writable
  Chan<bool> fired(8);
  auto w = poller.Watch(sp.a.get(), q, [&] { (void)fired.TrySend(true); });
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->ArmFor(false, true).ok());
  EXPECT_FALSE(fired.Recv(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)).ok());
  while (::read(sp.b.get(), chunk, sizeof chunk) > 0) {
  }
  EXPECT_TRUE(fired.Recv(Soon()).ok());
  (*w)->Cancel();
}

TEST(FdPoller, IdleWatchesHoldNoThreads) {
  Executor ex(2);
  FdPoller poller;
  const std::size_t before = ThreadCount();
  std::vector<SocketPair> pairs(500);
  std::vector<std::unique_ptr<FdWatch>> watches;
  for (auto& p : pairs) {
    auto w = poller.Watch(p.b.get(), SerialQueue::Create(ex), [] {});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Arm().ok());
    watches.push_back(std::move(*w));
  }
  EXPECT_EQ(poller.WatchCount(), 500u);
  EXPECT_EQ(ThreadCount(), before);
  watches.clear();
  EXPECT_EQ(poller.WatchCount(), 0u);
}

}  // namespace
}  // namespace vantle::util
