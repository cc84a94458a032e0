// The shutdown runs once per process, so this program holds its one test: an enable in
// progress when the shutdown begins, both planes disabled in parallel, the event socket
// stopped after them, and no plane enabled afterwards whatever is asked.
#include "internal/service/shutdown.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/database/database.h"
#include "internal/service/service.h"
#include "internal/service/testing/fake_plane.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;
using testing::FakePlane;
using util::testutil::Eventually;

// A plane whose disable waits until the other plane's disable has begun too: a
// shutdown that disabled one after the other would never get both in.
class MeetingPlane final : public Plane {
 public:
  MeetingPlane(FakePlane& inner, std::atomic<int>& met) : inner_(inner), met_(met) {}
  util::Status SetStatus(std::string_view status, bool init) override {
    if (status == kDisable) {
      met_.fetch_add(1);
      metBoth = Eventually([&] { return met_.load() >= 2; });
    }
    return inner_.SetStatus(status, init);
  }
  void Disable() override { (void)SetStatus(kDisable, false); }
  std::atomic<bool> metBoth{false};

 private:
  FakePlane& inner_;
  std::atomic<int>& met_;
};

TEST(Shutdown, DisablesBothInParallelAfterAnEnableInProgressAndEnablesNothingAfter) {
  platform::testing::TempRoot root("vantle-shutdown");
  ASSERT_TRUE(database::Reset().ok());
  FakePlane cpInner, dpInner;
  std::atomic<int> met{0};
  auto cp = std::make_shared<MeetingPlane>(cpInner, met);
  auto dp = std::make_shared<MeetingPlane>(dpInner, met);
  Environment env;
  env.controlPlane = cp;
  env.dataPlane = dp;
  SetEnvironment(env);
  std::atomic<bool> stoppedAfterPlanes{false};
  SetEventSocketStop([&] { stoppedAfterPlanes = cpInner.Last() == "disable" && dpInner.Last() == "disable"; });

  // The control plane's enable is under way when the signal comes.
  cpInner.delay = 300ms;
  ASSERT_TRUE(setToggleAsync(true, true, false).ok());
  ASSERT_TRUE(Eventually([&] { return cpInner.Busy(); }));
  EXPECT_FALSE(ShuttingDown());
  Shutdown();
  EXPECT_TRUE(ShuttingDown());
  EXPECT_TRUE(cp->metBoth);
  EXPECT_TRUE(dp->metBoth);
  EXPECT_TRUE(stoppedAfterPlanes);
  WaitToggleIdle();
  EXPECT_FALSE(cpInner.Enabled());
  EXPECT_FALSE(dpInner.Enabled());
  // The data plane was never asked to start: the shutdown came before its turn.
  for (const auto& call : dpInner.Calls()) EXPECT_EQ(call, "disable");

  // Whatever comes later switches nothing on; a second shutdown does nothing.
  cpInner.delay = 0ms;
  ASSERT_TRUE(setToggleAsync(true, true, false).ok());
  WaitToggleIdle();
  ASSERT_TRUE(SetToggle(true, true, true).ok());
  QueueBootToggle();
  WaitToggleIdle();
  EXPECT_FALSE(cpInner.Enabled());
  EXPECT_FALSE(dpInner.Enabled());
  const size_t calls = cpInner.Calls().size() + dpInner.Calls().size();
  Shutdown();
  EXPECT_EQ(cpInner.Calls().size() + dpInner.Calls().size(), calls);
  EXPECT_FALSE(BeginShutdown());
  (void)database::Reset();
}

}  // namespace
}  // namespace vantle::service
