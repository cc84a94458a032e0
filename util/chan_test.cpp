/*
 * Exercises channels through their blocking, non-blocking, callback and select forms, checking
 * what each reports on success, timeout, cancellation and close. Cases that need no partner run on
 * one thread, with an already expired deadline where a wait must fail at once. Cases that need a
 * peer start a thread and assert only what holds whichever side arrives first. The two racing
 * tests cannot predict an interleaving, so they count instead: one completion per round, one
 * delivery per value.
 */
#include "util/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "util/executor.h"
#include "util/testing/test_deadline.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

using testutil::Soon;
// A deadline already behind the clock, so a call that would have to wait reports ErrTimeout
// without slowing the test.
MonoTime Passed() { return std::chrono::steady_clock::now() - 1ms; }

TEST(Chan, BufferedCloseDrainsThenReportsClosed) {
  Chan<std::unique_ptr<int>> ch(3);  // move-only values
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Send(std::make_unique<int>(i)).ok());
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(9)));  // full
  // The timed-out value must not be queued, so Len() below still reads 3.
  EXPECT_TRUE(Is(ch.Send(std::make_unique<int>(9), Passed()).error(), ErrTimeout));
  EXPECT_EQ(ch.Len(), 3u);
  // Only the call that actually closes the channel returns true.
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(Is(ch.Send(std::make_unique<int>(9)).error(), ErrClosed));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(9)));
  for (int i = 0; i < 3; ++i) {
    auto v = ch.Recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, i);  // in send order
  }
  // Once drained, a Recv with no deadline returns empty instead of blocking. The deadline form
  // names the reason, and it must be ErrClosed rather than ErrTimeout.
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_TRUE(Is(ch.Recv(Soon()).error(), ErrClosed));
}

TEST(Chan, RendezvousHandsOverOnlyToAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  EXPECT_TRUE(Is(ch.Send(1, Passed()).error(), ErrTimeout));
  EXPECT_FALSE(ch.TryRecv().has_value());  // the timed-out value was not left behind
  EXPECT_EQ(ch.Len(), 0u);

  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  // Either thread may arrive first, since Send blocks until the receiver turns up. The join is
  // what makes reading the plain optional `got` free of a data race.
  ASSERT_TRUE(ch.Send(42).ok());  // returns once the receiver has the value
  receiver.join();
  EXPECT_EQ(got, 42);

  std::thread sender([&] { EXPECT_TRUE(ch.Send(7).ok()); });
  auto v = ch.Recv(Soon());
  sender.join();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
}

TEST(Chan, CloseUnblocksSendersAndReceivers) {
  Chan<int> empty(0), full(1);
  // Fills the only slot and leaves it filled until the threads are joined, so no Send(2) can find
  // room and succeed.
  ASSERT_TRUE(full.TrySend(1));
  std::atomic<int> closed_seen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (!empty.Recv()) closed_seen++;
    });
    threads.emplace_back([&] {
      if (Is(full.Send(2).status(), ErrClosed)) closed_seen++;
    });
  }
  // Some threads may not have blocked yet. A late one meets a closed channel and counts the same,
  // so the total is 3 receivers + 3 senders = 6 in either order.
  empty.Close();
  full.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed_seen.load(), 6);
  EXPECT_EQ(full.Recv(), 1);  // the buffered value survives the close
  EXPECT_FALSE(full.Recv());
}

TEST(Chan, ContextEndsWaits) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  const Error cause = Error::New("stopping");
  std::thread t([&, ctx = ctx] {
    auto r = ch.Recv(ctx);
    // The cause given to cancel is kept apart in Cause(); Err() stays ErrCanceled, and that is
    // what the wait reports.
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  });
  cancel(cause);
  t.join();
  ASSERT_TRUE(ch.TrySend(5));
  // The buffer holds 5, yet the call fails and must leave the 5 in place for the TryRecv below.
  EXPECT_TRUE(Is(ch.Recv(ctx).error(), ErrCanceled));  // a done context wins
  EXPECT_TRUE(Is(ch.Send(6, ctx).error(), ErrCanceled));
  EXPECT_EQ(ch.TryRecv(), 5);

  Chan<int> rendezvous(0);
  auto [ctx2, cancel2] = WithCancel(Background());
  std::thread s([&, ctx2 = ctx2] { EXPECT_TRUE(Is(rendezvous.Send(1, ctx2).error(), ErrCanceled)); });
  cancel2(Error());
  s.join();
  EXPECT_FALSE(rendezvous.TryRecv());
}

// The completion form: values in order on the caller's queue, a Context that ends
// first wins exactly once without losing the next value, and Close ends the rest.
TEST(Chan, RecvAsyncCompletesOnceOnTheCallersQueue) {
  Executor exec(2, "test");
  auto queue = SerialQueue::Create(exec, "receiver");
  // Six completions are expected, so 16 slots mean the callback's TrySend never drops a result for
  // lack of room.
  Chan<Result<std::unique_ptr<int>>> got(16);
  std::atomic<int> calls{0};
  auto done = [&](Result<std::unique_ptr<int>> r) {
    EXPECT_TRUE(queue->IsCurrent());
    calls.fetch_add(1);
    (void)got.TrySend(std::move(r));
  };
  auto next = [&] { return *got.Recv(Soon()); };

  Chan<std::unique_ptr<int>> ch(0);
  ch.RecvAsync(nullptr, *queue, done);
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(1)));  // a pending completion counts as a receiver
  EXPECT_EQ(*next().value(), 1);

  auto [ctx, cancel] = WithCancel(Background());
  ch.RecvAsync(ctx, *queue, done);
  cancel();
  EXPECT_TRUE(Is(next().error(), ErrCanceled));
  // With no buffer and the only completion cancelled, accepting this value would lose it.
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(2)));  // nobody waits any more
  ch.RecvAsync(ctx, *queue, done);                     // done already
  EXPECT_TRUE(Is(next().error(), ErrCanceled));

  // The sender may already be blocked when RecvAsync is called, or arrive after it is pending;
  // both orders must deliver 3.
  std::thread sender([&] { (void)ch.Send(std::make_unique<int>(3)); });
  ch.RecvAsync(nullptr, *queue, done);
  EXPECT_EQ(*next().value(), 3);
  sender.join();

  ch.RecvAsync(nullptr, *queue, done);
  ch.RecvAsync(nullptr, *queue, done);
  EXPECT_TRUE(ch.Close());
  EXPECT_TRUE(Is(next().error(), ErrClosed));
  EXPECT_TRUE(Is(next().error(), ErrClosed));
  // Leaves 20 ms for a stray extra completion to show up before the count is checked.
  EXPECT_FALSE(got.Recv(std::chrono::steady_clock::now() + 20ms).ok());
  // Two values, two cancellations and two closes make 6.
  EXPECT_EQ(calls.load(), 6);
}

// A send, a cancellation and a close racing for one pending completion: it completes
// exactly once, and a value it did not take is still in the channel.
TEST(Chan, RecvAsyncRacingSendCancelAndCloseCompletesOnce) {
  Executor exec(2, "test");
  constexpr int kRounds = 300;
  std::atomic<int> calls{0}, values{0};
  Chan<bool> finished(1);  // outlives every completion that sends on it
  for (int i = 0; i < kRounds; ++i) {
    // One slot gives the value somewhere to stay when the cancellation claims the completion
    // first.
    Chan<int> ch(1);
    auto [ctx, cancel] = WithCancel(Background());
    ch.RecvAsync(ctx, exec, [&](Result<int> r) {
      calls.fetch_add(1);
      values.fetch_add(r.ok());
      (void)finished.TrySend(r.ok());
    });
    std::thread sender([&] { (void)ch.TrySend(i); });
    std::thread canceller([&, cancel = cancel] { cancel(); });
    // Rounds 0, 3, 6 and so on add a close to the race, 100 of the 300.
    if (i % 3 == 0) ch.Close();
    sender.join();
    canceller.join();
    auto took = finished.Recv(Soon());
    ASSERT_TRUE(took.ok());
    // Without a close, TrySend must have succeeded, so a value the completion did not take is in
    // the buffer. In closing rounds the send may have been refused, so nothing is asserted about
    // Len().
    if (!*took && i % 3 != 0) {
      EXPECT_EQ(ch.Len(), 1u);  // the value waits for the next receiver
    }
  }
  EXPECT_EQ(calls.load(), kRounds);
  // The split depends on scheduling, so it is printed rather than asserted.
  std::printf("the value won %d of %d rounds\n", values.load(), kRounds);
}

TEST(Chan, SelectPicksTheReadyCase) {
  Chan<int> a(1);
  Chan<std::string> b(0);
  RecvCase ra(a);
  RecvCase rb(b);

  EXPECT_FALSE(TrySelect(ra, rb).has_value());
  EXPECT_TRUE(Is(Select(Passed(), nullptr, ra, rb).error(), ErrTimeout));

  std::thread sender([&] { ASSERT_TRUE(b.Send("hello").ok()); });
  auto r = Select(nullptr, ra, rb);
  sender.join();
  ASSERT_TRUE(r.ok());
  // The result is the position of the case in the argument list: 0 for ra, 1 for rb.
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(rb.value, "hello");
  EXPECT_FALSE(ra.value.has_value());

  ASSERT_TRUE(a.TrySend(3));
  r = Select(nullptr, ra, rb);
  ASSERT_EQ(*r, 0u);
  EXPECT_EQ(ra.value, 3);
  EXPECT_FALSE(rb.value.has_value());  // cleared by the new Select

  a.Close();
  // A closed, drained channel counts as ready. closed() with an empty value tells this apart from
  // a receive.
  r = Select(nullptr, ra, rb);
  ASSERT_EQ(*r, 0u);
  EXPECT_TRUE(ra.closed());
  EXPECT_FALSE(ra.value.has_value());

  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> c(0);
  RecvCase rc(c);
  std::thread canceller([&] { cancel(Error()); });
  // Waits on rc and rb because both channels are open and empty; the closed `a` would be ready at
  // once.
  EXPECT_TRUE(Is(Select(ctx, rc, rb).error(), ErrCanceled));
  canceller.join();
}

// Many producers, rendezvous and buffered channels, several selecting consumers: every
// value arrives exactly once.
TEST(Chan, SelectUnderLoadLosesAndDuplicatesNothing) {
  constexpr int kProducers = 4, kPerProducer = 1500, kConsumers = 3;
  Chan<int> c0(0), c1(2), c2(0);
  Chan<int>* chans[] = {&c0, &c1, &c2};
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Gives each producer its own range: p = 2, i = 10 is value 3010, sent on channel (2 + 10)
        // % 3 = 0.
        int v = p * kPerProducer + i;
        Chan<int>& ch = *chans[(p + i) % 3];
        if (i % 7 == 0) {
          // Retrying is correct only if a timed-out Send delivered nothing; otherwise the value
          // would be counted twice.
          while (!ch.Send(v, std::chrono::steady_clock::now() + 1ms).ok()) {
          }
        } else {
          ASSERT_TRUE(ch.Send(v).ok());
        }
      }
    });
  }
  for (int k = 0; k < kConsumers; ++k) {
    consumers.emplace_back([&] {
      RecvCase r0(c0), r1(c1), r2(c2);
      bool closed[3] = {false, false, false};
      // A closed channel may be picked again while others still hold values, so the loop ends only
      // when all three have reported closed.
      while (!(closed[0] && closed[1] && closed[2])) {
        auto r = Select(nullptr, r0, r1, r2);
        ASSERT_TRUE(r.ok());
        std::optional<int>& v = *r == 0 ? r0.value : *r == 1 ? r1.value : r2.value;
        if (!v) {
          closed[*r] = true;  // closed and drained
          continue;
        }
        seen[*v].fetch_add(1);
      }
    });
  }
  // Closing must wait for the producers: a closed channel would fail the plain sends and keep the
  // retry loop spinning forever.
  for (auto& t : producers) t.join();
  c0.Close();
  c1.Close();
  c2.Close();
  for (auto& t : consumers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

}  // namespace
}  // namespace vantle::util
