#include "quic/conn/datagram_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "util/executor.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "quic/conn/params.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using vantle::util::Error;

// Long enough for a woken waiter to return, short enough to show one still waits.
constexpr auto kReturnsSoon = 5s;
constexpr auto kStillWaiting = 20ms;

wire::DatagramFrame datagram(uint32_t tag, size_t size = 4) {
  std::vector<uint8_t> d(size, 0);
  for (size_t i = 0; i < std::min<size_t>(size, 4); ++i) d[i] = static_cast<uint8_t>(tag >> (8 * i));
  return wire::DatagramFrame::Of(true, d);
}

uint32_t tagOf(const std::vector<uint8_t>& p) {
  uint32_t t = 0;
  for (size_t i = 0; i < std::min<size_t>(p.size(), 4); ++i) t |= uint32_t{p[i]} << (8 * i);
  return t;
}

uint32_t tagOf(const vantle::util::Buffer& b) {
  return tagOf(b ? std::vector<uint8_t>(b.Data(), b.Data() + b.Len()) : std::vector<uint8_t>());
}

class DatagramQueueTest : public ::testing::Test {
 protected:
  std::atomic<int> hasData_{0};
  datagramQueue q_{[this] { hasData_++; }, utils::Logger()};
  const Error closeErr_ = Error::New("connection closed for test");
};

TEST_F(DatagramQueueTest, SendSideWaitsWhenFull) {
  for (size_t i = 0; i + 1 < kMaxDatagramSendQueueLen; ++i) ASSERT_TRUE(q_.Add(datagram(i)).ok());
  EXPECT_EQ(hasData_, static_cast<int>(kMaxDatagramSendQueueLen - 1));
  ASSERT_TRUE(q_.Add(datagram(16383)).ok()) << "the 16384th still fits";
  EXPECT_EQ(hasData_, static_cast<int>(kMaxDatagramSendQueueLen));

  auto blocked = std::async(std::launch::async, [&] { return q_.Add(datagram(99999)); });
  EXPECT_EQ(blocked.wait_for(kStillWaiting), std::future_status::timeout);
  const auto head = q_.Peek();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(tagOf(head->Data), 0u);
  auto popped = q_.Pop();
  EXPECT_EQ(popped.Data.Data(), head->Data.Data()) << "Peek's frame is the one popped";
  ASSERT_EQ(blocked.wait_for(kReturnsSoon), std::future_status::ready);
  EXPECT_TRUE(blocked.get().ok());

  // The waiting frame went to the back.
  uint32_t last = 0;
  while (q_.Peek().has_value()) last = tagOf(q_.Pop().Data);
  EXPECT_EQ(last, 99999u);
}

// The connection's mode: Pop wakes nobody, WakeSenders after a send turn wakes the
// blocked senders once a quarter of the queue is free; the order stays the same.
TEST_F(DatagramQueueTest, SendersWokenAfterTurns) {
  q_.WakeSendersAfterTurns();
  for (size_t i = 0; i < kMaxDatagramSendQueueLen; ++i) ASSERT_TRUE(q_.Add(datagram(i)).ok());
  auto blocked = std::async(std::launch::async, [&] { return q_.Add(datagram(99999)); });
  // Frees room only once the sender waits: one that came later would find it.
  for (const auto until = vantle::util::testutil::Soon(); q_.SendersWaiting() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the sender never waited";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls the waiter count
  }
  constexpr size_t kQuarter = kMaxDatagramSendQueueLen / 4;
  for (size_t i = 0; i + 1 < kQuarter; ++i) q_.Pop();
  q_.WakeSenders();
  EXPECT_EQ(blocked.wait_for(kStillWaiting), std::future_status::timeout) << "less than a quarter is free";
  EXPECT_EQ(tagOf(q_.Pop().Data), kQuarter - 1);
  EXPECT_EQ(blocked.wait_for(kStillWaiting), std::future_status::timeout) << "Pop alone wakes nobody";
  q_.WakeSenders();
  ASSERT_EQ(blocked.wait_for(kReturnsSoon), std::future_status::ready);
  EXPECT_TRUE(blocked.get().ok());
  uint32_t last = 0;
  while (q_.Peek().has_value()) last = tagOf(q_.Pop().Data);
  EXPECT_EQ(last, 99999u);
}

TEST_F(DatagramQueueTest, CloseEndsSenders) {
  for (size_t i = 0; i < kMaxDatagramSendQueueLen; ++i) ASSERT_TRUE(q_.Add(datagram(i)).ok());
  auto blocked = std::async(std::launch::async, [&] { return q_.Add(datagram(1)); });
  EXPECT_EQ(blocked.wait_for(kStillWaiting), std::future_status::timeout);
  q_.CloseWithError(closeErr_);
  ASSERT_EQ(blocked.wait_for(kReturnsSoon), std::future_status::ready);
  auto s = blocked.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error() == closeErr_);

  // With room, a closed queue still refuses: the frame would never be sent.
  const int before = hasData_;
  q_.Pop();
  auto after = q_.Add(datagram(2));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error() == closeErr_);
  EXPECT_EQ(hasData_, before);
  size_t left = 0;
  while (q_.Peek().has_value()) {
    q_.Pop();
    ++left;
  }
  EXPECT_EQ(left, kMaxDatagramSendQueueLen - 1) << "nothing was queued after the close";
}

TEST_F(DatagramQueueTest, ReceiveSideDropsWhenFull) {
  for (uint32_t i = 0; i < kMaxDatagramRcvQueueLen + 1; ++i) q_.HandleDatagramFrame(datagram(i));
  for (uint32_t i = 0; i < kMaxDatagramRcvQueueLen; ++i) {
    auto p = q_.Receive(nullptr);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(tagOf(*p), i) << "arrival order";
  }
  auto [ctx, cancel] = vantle::util::WithCancel(nullptr);
  cancel();
  auto none = q_.Receive(ctx);
  ASSERT_FALSE(none.ok()) << "the 32769th payload was dropped";
  EXPECT_TRUE(Is(none.error(), vantle::util::ErrCanceled));
}

TEST_F(DatagramQueueTest, ReceiveCases) {
  auto [done, cancel] = vantle::util::WithCancel(nullptr);
  cancel();

  q_.HandleDatagramFrame(datagram(0, 0));
  auto empty = q_.Receive(nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty()) << "an empty payload is a datagram too";

  q_.HandleDatagramFrame(datagram(7));
  auto queued = q_.Receive(done);
  ASSERT_TRUE(queued.ok()) << "a queued payload wins over an ended context";
  EXPECT_EQ(tagOf(*queued), 7u);

  // A waiting Receive is woken by a payload from the connection's task.
  auto waiting = std::async(std::launch::async, [&] { return q_.Receive(nullptr); });
  EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
  q_.HandleDatagramFrame(datagram(8));
  ASSERT_EQ(waiting.wait_for(kReturnsSoon), std::future_status::ready);
  EXPECT_EQ(tagOf(*waiting.get()), 8u);

  // A payload queued without a wake is handed out at the next WakeReceivers (the
  // connection wakes readers once per batch of packets).
  auto batched = std::async(std::launch::async, [&] { return q_.Receive(nullptr); });
  EXPECT_EQ(batched.wait_for(kStillWaiting), std::future_status::timeout);
  q_.HandleDatagramFrame(datagram(9), false);
  q_.HandleDatagramFrame(datagram(10), false);
  q_.WakeReceivers();
  ASSERT_EQ(batched.wait_for(kReturnsSoon), std::future_status::ready);
  EXPECT_EQ(tagOf(*batched.get()), 9u);
  EXPECT_EQ(tagOf(*q_.Receive(nullptr)), 10u);

  // ... and by its context's deadline, on an injected clock.
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers(clock);
  auto [ctx, stop] = vantle::util::WithTimeout(nullptr, 1s, timers);
  auto timed = std::async(std::launch::async, [&, c = ctx] { return q_.Receive(c); });
  EXPECT_EQ(timed.wait_for(kStillWaiting), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(timed.wait_for(kReturnsSoon), std::future_status::ready);
  auto r = timed.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), vantle::util::ErrDeadlineExceeded));
  stop();
}

TEST_F(DatagramQueueTest, ReceiveDrainsAfterClose) {
  auto waiting = std::async(std::launch::async, [&] { return q_.Receive(nullptr); });
  EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
  q_.CloseWithError(closeErr_);
  ASSERT_EQ(waiting.wait_for(kReturnsSoon), std::future_status::ready);
  EXPECT_TRUE(waiting.get().error() == closeErr_);

  datagramQueue q([] {}, utils::Logger());
  for (uint32_t i = 1; i <= 3; ++i) q.HandleDatagramFrame(datagram(i));
  q.CloseWithError(closeErr_);
  for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(tagOf(*q.Receive(nullptr)), i);
  auto end = q.Receive(nullptr);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error() == closeErr_);
  EXPECT_FALSE(q.Peek().has_value());
}

// The forms that never wait: TryAdd refuses at a full queue (and while an Add waits,
// so that it keeps its turn); TryReceive hands out the pooled buffer itself.
TEST_F(DatagramQueueTest, TryFormsNeverWait) {
  for (size_t i = 0; i < kMaxDatagramSendQueueLen; ++i) ASSERT_TRUE(q_.TryAdd(datagram(i)).ok());
  auto full = q_.TryAdd(datagram(1));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(Is(full.error(), ErrDatagramQueueFull));
  EXPECT_EQ(full.error().Message(), "datagram send queue full");
  auto blocked = std::async(std::launch::async, [&] { return q_.Add(datagram(99999)); });
  ASSERT_TRUE(vantle::util::testutil::Eventually([&] { return q_.SendersWaiting() == 1; }));
  (void)q_.Pop();
  EXPECT_TRUE(Is(q_.TryAdd(datagram(2)).error(), ErrDatagramQueueFull)) << "the waiting Add goes first";

  auto none = q_.TryReceive();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none) << "nothing queued: an empty buffer";
  auto frame = datagram(5, 60);
  const uint8_t* bytes = frame.Data.Data();
  q_.HandleDatagramFrame(std::move(frame));
  auto got = q_.TryReceive();
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(got->Data(), bytes) << "the frame's own buffer, not a copy";
  EXPECT_EQ(got->Len(), 60u);
  q_.CloseWithError(closeErr_);
  ASSERT_EQ(blocked.wait_for(kReturnsSoon), std::future_status::ready);
  EXPECT_EQ(q_.TryReceive().error(), closeErr_);
  EXPECT_EQ(q_.TryAdd(datagram(3)).error(), closeErr_);
}

// A notification runs once per registration: at once when a payload waits, at the
// batch's WakeReceivers (not at a frame queued without a wake), at the close. Handed
// on from a worker of the same executor to an idle serial queue, it runs in place.
TEST_F(DatagramQueueTest, NotifyHandsOnOncePerRegistration) {
  auto queue = vantle::util::SerialQueue::Create(vantle::util::DefaultExecutor());
  std::atomic<int> runs{0};
  auto job = [&] { runs++; };
  q_.Notify(*queue, job);
  q_.HandleDatagramFrame(datagram(1), false);
  EXPECT_EQ(runs, 0) << "no wake, no notification";
  q_.WakeReceivers();
  ASSERT_TRUE(vantle::util::testutil::Eventually([&] { return runs == 1; }));
  q_.WakeReceivers();
  q_.Notify(*queue, job);  // a payload waits: at once
  ASSERT_TRUE(vantle::util::testutil::Eventually([&] { return runs == 2; }));
  ASSERT_TRUE(q_.TryReceive()->Len() > 0);
  q_.Notify(*queue, job);
  q_.Notify(*queue, nullptr);  // cleared
  q_.HandleDatagramFrame(datagram(2));
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(q_.TryReceive()->Len() > 0);

  std::promise<bool> inPlace;
  std::atomic<bool> returned{false};
  std::thread::id worker;
  q_.Notify(*queue, [&] { inPlace.set_value(queue->IsCurrent() && !returned && std::this_thread::get_id() == worker); });
  vantle::util::DefaultExecutor().Post([&] {
    worker = std::this_thread::get_id();
    q_.HandleDatagramFrame(datagram(3), false);
    q_.WakeReceivers();
    returned = true;
  });
  auto f = inPlace.get_future();
  ASSERT_EQ(f.wait_for(kReturnsSoon), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ASSERT_TRUE(vantle::util::testutil::Eventually([&] { return returned.load(); }));
  ASSERT_TRUE(q_.TryReceive()->Len() > 0);

  q_.Notify(*queue, job);
  q_.CloseWithError(closeErr_);
  ASSERT_TRUE(vantle::util::testutil::Eventually([&] { return runs == 3; }));
}

TEST(DatagramTooLargeErrorTest, FoundThroughWrapping) {
  Error err = vantle::util::Errorf("sending datagram: {}", NewDatagramTooLargeError(1243));
  auto* e = err.As<DatagramTooLargeError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->MaxDatagramPayloadSize, 1243);
  EXPECT_EQ(NewDatagramTooLargeError(1243).Message(), "DATAGRAM frame too large");
  EXPECT_TRUE(Is(err, NewDatagramTooLargeError(1243)));
  EXPECT_FALSE(Is(err, NewDatagramTooLargeError(1244)));
  EXPECT_FALSE(Is(err, Error::New("DATAGRAM frame too large")));
}

}  // namespace
}  // namespace quic
