/*
 * Starts tasks on real threads through Go and, after a bounded wait on the WaitGroup, checks what
 * they left behind. The log and capture checks need no further synchronization, because a task
 * drops its captures and logs before it marks the group done.
 */
#include "util/go.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "util/chan.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"

namespace vantle::util {
namespace {

using namespace std::chrono_literals;

using testutil::Soon;

TEST(Go, TaskEndsWithItsContextAndLogsItsExitLine) {
  ScopedLogCapture logs;
  WaitGroup wg;
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> work(4);
  std::atomic<int> handled{0};
  auto alive = std::make_shared<int>(0);
  Go(ctx, wg,
     TaskExit("Exiting packet handler", LogLevel::Debug, "dataplane",
              {{"module", "dataplane"}, {"fn", "packet_handler"}}),
     [&, alive](const ContextPtr& c) {
       while (work.Recv(c).ok()) handled++;
     });
  Go(ctx, wg, "Exiting log sender", [ctx = ctx] { ctx->Wait(); });
  ASSERT_TRUE(work.Send(1).ok());
  ASSERT_TRUE(work.Send(2).ok());
  // Exact without a race: Go adds to the group before it starts a thread, and both tasks run until
  // the cancel below.
  EXPECT_EQ(wg.Count(), 2);
  cancel(Error());
  ASSERT_TRUE(wg.Wait(Soon()));
  // Done comes last: the captures are gone and the lines are written.
  EXPECT_EQ(alive.use_count(), 1);
  ScopedLogCapture::Entry e;
  ASSERT_TRUE(logs.Find("Exiting packet handler", &e));
  EXPECT_EQ(e.message, "Exiting packet handler");
  EXPECT_EQ(e.level, LogLevel::Debug);
  EXPECT_EQ(e.subsystem, "dataplane");
  ASSERT_EQ(e.fields.size(), 2u);
  EXPECT_EQ(e.fields[1].value, "packet_handler");
  ASSERT_TRUE(logs.Find("Exiting log sender", &e));
  // A plain string converts to a TaskExit that keeps the default subsystem.
  EXPECT_EQ(e.subsystem, "daemon");
}

TEST(Go, PanicIsContainedAndTheTaskStillExits) {
  ScopedLogCapture logs;
  WaitGroup wg;
  Go(Background(), wg, "Exiting kad dht discover", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(wg.Wait(Soon()));
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // One thread writes both lines, the panic first, so their order is fixed.
  EXPECT_EQ(entries[0].message, "Recovered from panic during kad dht discover: boom");
  EXPECT_EQ(entries[1].message, "Exiting kad dht discover");
}

}  // namespace
}  // namespace vantle::util
