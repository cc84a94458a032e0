#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "util/wait_group.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

const Error kShutdown = Error::Sentinel("agent shutting down");
const ContextKey<std::string> kNameKey{"name"};
const ContextKey<std::string> kOtherKey{"other"};
const ContextKey<int> kNumberKey{"number"};

using testutil::Soon;

TEST(Context, CancelPropagatesDownWithCause) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto valued = WithValue(parent, kNameKey, std::string("peer"));
  auto [child, cancel_child] = WithCancel(valued);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_sibling(Error());  // no cause: Cause() is Err()
  EXPECT_TRUE(sibling->Done());
  EXPECT_TRUE(Is(sibling->Cause(), ErrCanceled));
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(child->Done());
  EXPECT_TRUE(parent->Err().ok());
  EXPECT_TRUE(parent->Cause().ok());

  cancel_parent(kShutdown);
  for (const ContextPtr& c : {parent, valued, child, grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(Is(c->Err(), ErrCanceled));
    EXPECT_TRUE(Is(c->Cause(), kShutdown));
  }
  // Later cancels change nothing.
  cancel_child(Error::New("late"));
  EXPECT_TRUE(Is(child->Cause(), kShutdown));
  EXPECT_TRUE(Is(sibling->Cause(), ErrCanceled));
  // A child of a done context is born done with its cause.
  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(late->Done());
  EXPECT_TRUE(Is(late->Cause(), kShutdown));
}

TEST(Context, DeadlineFiresOnManualClock) {
  ManualClock clock;
  TimerService timers(clock);
  auto [ctx, cancel] = WithTimeout(Background(), 5s, timers);
  auto [inner, cancel_inner] = WithTimeout(ctx, 1h, timers);  // the parent's comes first
  auto [early, cancel_early] = WithTimeout(ctx, 2s, timers);
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_EQ(*ctx->Deadline(), clock.Now() + 5s);
  EXPECT_EQ(*inner->Deadline(), *ctx->Deadline());
  EXPECT_EQ(timers.ArmedCount(), 2u);  // `inner` needs no timer of its own

  clock.Advance(2s);
  EXPECT_TRUE(early->Done());
  EXPECT_TRUE(Is(early->Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(early->Err().Timeout());
  EXPECT_FALSE(ctx->Done());

  clock.Advance(2999ms);
  EXPECT_FALSE(ctx->Done());
  clock.Advance(1ms);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(inner->Done());
  EXPECT_TRUE(Is(inner->Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(inner->Cause(), ErrDeadlineExceeded));
  EXPECT_EQ(timers.ArmedCount(), 0u);

  // A deadline already passed ends the context at once; cancelling first stops the timer.
  auto [past, cancel_past] = WithDeadline(Background(), clock.Now(), timers);
  EXPECT_TRUE(Is(past->Err(), ErrDeadlineExceeded));
  auto [stopped, cancel_stopped] = WithTimeout(Background(), 1s, timers);
  cancel_stopped(kShutdown);
  EXPECT_EQ(timers.ArmedCount(), 0u);
  clock.Advance(2s);
  EXPECT_TRUE(Is(stopped->Err(), ErrCanceled));
  EXPECT_TRUE(Is(stopped->Cause(), kShutdown));
}

TEST(Context, TypedValues) {
  auto a = WithValue(Background(), kNameKey, std::string("outer"));
  auto b = WithValue(a, kNumberKey, 7);
  auto [c, cancel] = WithCancel(b);
  auto d = WithValue(c, kNameKey, std::string("inner"));
  ASSERT_NE(d->Value(kNameKey), nullptr);
  EXPECT_EQ(*d->Value(kNameKey), "inner");
  EXPECT_EQ(*c->Value(kNameKey), "outer");
  EXPECT_EQ(*d->Value(kNumberKey), 7);
  EXPECT_EQ(d->Value(kOtherKey), nullptr);  // same type, different key
  cancel(Error());
  auto e = WithoutCancel(d);
  EXPECT_FALSE(e->Done());
  EXPECT_EQ(*e->Value(kNameKey), "inner");
}

TEST(Context, AfterDoneCallbacks) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0, stopped = 0, released = 0, dropped = 0;
  auto h1 = ctx->AfterDone([&] { ++ran; });
  auto h2 = ctx->AfterDone([&] { ++stopped; });
  EXPECT_TRUE(h2.Stop());
  EXPECT_FALSE(h2.Stop());
  ctx->AfterDone([&] { ++released; }).Release();
  { auto h3 = ctx->AfterDone([&] { ++dropped; }); }  // a destroyed handle unregisters
  // A callback may destroy its own handle while it runs.
  auto self = std::make_unique<AfterDoneHandle>();
  *self = ctx->AfterDone([&] { self.reset(); });

  cancel(Error());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(self, nullptr);
  EXPECT_FALSE(h1.Stop());  // already ran

  int late = 0;
  auto h4 = ctx->AfterDone([&] { ++late; });  // on a done context: runs at once
  EXPECT_EQ(late, 1);
  // A context that can never end drops the callback.
  auto h5 = Background()->AfterDone([&] { ++late; });
  EXPECT_FALSE(h5.Stop());
}

TEST(Context, FinishedChildrenDetachFromParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::weak_ptr<const Context> dropped, ended;
  {
    auto [child, cancel_child] = WithCancel(parent);
    dropped = child;
  }
  EXPECT_TRUE(dropped.expired());  // the parent holds no reference to its children
  {
    auto [child, cancel_child] = WithCancel(parent);
    auto h = child->AfterDone([] {});
    ended = child;
    cancel_child(Error());
  }
  EXPECT_TRUE(ended.expired());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    if (i % 2) cancel_child(Error());
  }
  cancel_parent(Error());  // must not touch any of the children above
  EXPECT_TRUE(parent->Done());
}

// An owner that drops its context from the context's own callback (a connection torn
// down on cancel) frees the context in the middle of its parent's cancel.
TEST(Context, ContextFreedByItsOwnCancel) {
  auto [parent, cancel_parent] = WithCancel(Background());
  struct Owner {
    ContextPtr ctx;
    CancelFunc cancel;
    AfterDoneHandle on_done;
  };
  std::weak_ptr<const Context> watch;
  for (int i = 0; i < 3; ++i) {
    auto owner = std::make_shared<Owner>();
    std::tie(owner->ctx, owner->cancel) = WithCancel(parent);
    watch = owner->ctx;
    owner->on_done = owner->ctx->AfterDone([owner]() mutable { owner.reset(); });
  }
  EXPECT_FALSE(watch.expired());  // each owner keeps itself alive through its callback
  cancel_parent(kShutdown);
  EXPECT_TRUE(watch.expired());
}

TEST(Context, WaitBlocksUntilDone) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx->Wait(std::chrono::steady_clock::now() + 1ms));
  std::atomic<bool> woke{false};
  std::thread waiter([&, ctx = ctx] {
    ctx->Wait();
    woke = true;
  });
  cancel(kShutdown);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(ctx->Wait(Soon()));
  EXPECT_FALSE(Background()->Wait(std::chrono::steady_clock::now() + 1ms));
}

// Cancels race with children being made, dropped and given callbacks on other threads.
TEST(Context, ConcurrentCancelAndDetach) {
  for (int round = 0; round < 10; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::atomic<int> callbacks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, root = root] {
        for (int i = 0; i < 50; ++i) {
          auto [child, cancel_child] = WithCancel(root);
          auto [grand, cancel_grand] = WithCancel(child);
          auto h = grand->AfterDone([&] { callbacks.fetch_add(1); });
          if (i % 3 == 0) cancel_child(Error());
          if (i % 5 == 0) h.Release();
        }
      });
    }
    cancel_root(kShutdown);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(root->Done());
  }
}

}  // namespace
}  // namespace vantle::util
