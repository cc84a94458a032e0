// The proxy manager over a counting stand-in for the control plane's stack, and the
// entry store over a real SQLite file.
#include "internal/jumpToService/jump_to_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/jumpToService/store.h"
#include "internal/logger/log_lines_testing.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::jumptoservice {
namespace {

using util::testutil::Eventually;
using util::testutil::Soon;

// Counts the proxies it runs: each lives until its context ends, except on a port
// marked as failing, whose listener "fails" at once.
class CountingStack final : public ProxyStack {
 public:
  void StartTCPProxy(const util::ContextPtr& ctx, util::WaitGroup& wg, std::string_view port,
                     const ProxyTarget& target) override {
    const std::string p(port);
    {
      std::lock_guard lk(mu_);
      ++starts_[p];
      targets_[p] = target;
      if (failing_.contains(p)) {
        wg.Done();
        return;
      }
      ++live_[p];
    }
    ctx->Wait();
    {
      std::lock_guard lk(mu_);
      --live_[p];
    }
    wg.Done();
  }

  int Starts(const std::string& port) {
    std::lock_guard lk(mu_);
    return starts_[port];
  }
  int Live(const std::string& port) {
    std::lock_guard lk(mu_);
    return live_[port];
  }
  ProxyTarget Target(const std::string& port) {
    std::lock_guard lk(mu_);
    return targets_[port];
  }
  void Fail(const std::string& port, bool fail) {
    std::lock_guard lk(mu_);
    if (fail) {
      failing_.insert(port);
    } else {
      failing_.erase(port);
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> starts_, live_;
  std::map<std::string, ProxyTarget> targets_;
  std::set<std::string> failing_;
};

// One run of the control plane: its context, the stand-in stack and its wait group.
struct Plane {
  Plane() : stack(std::make_shared<CountingStack>()) { std::tie(ctx, cancel) = util::WithCancel(util::Background()); }
  ~Plane() {
    cancel();
    (void)wg->Wait(Soon());
  }
  util::Status Enable() { return EnableJumpToService(ctx, stack, wg); }

  util::ContextPtr ctx;
  util::CancelFunc cancel;
  std::shared_ptr<CountingStack> stack;
  std::shared_ptr<util::WaitGroup> wg = std::make_shared<util::WaitGroup>();
};

class JumpToService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ASSERT_TRUE(config::SaveConfig("", "agent", true, false, "18080", "18443", "0", "0").ok());
  }
  void TearDown() override {
    SetLoader(nullptr);
    for (const auto& p : ProxyPorts()) StopProxy(p);
    (void)database::Reset();
  }

  platform::testing::TempRoot root_{"vantle-jts"};
};

TEST_F(JumpToService, ProxiesBeforeTheFirstPlaneOnlyWarn) {
  // Runs first in the process: no plane has been remembered yet.
  logger::LogLines lines;
  StartProxy("9000");
  EXPECT_TRUE(lines.Find("Skip starting TCP proxy before jump-to-service is initialized"));
  EXPECT_TRUE(lines.Find("port=9000")) << lines.Text();
  EXPECT_TRUE(ProxyPorts().empty());
}

TEST_F(JumpToService, ManagementPortsReachTheControllerSocketsAndEntriesTheLoopback) {
  Plane plane;
  // Without a loader the plane is still remembered, so its own proxies start.
  auto st = plane.Enable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "LoadJumpToServiceConfigProvider not initialized");
  for (const char* port : {"", "none", "18080", "18080", "18443", "2222"}) StartProxy(port);
  EXPECT_EQ(ProxyPorts(), (std::vector<std::string>{"18080", "18443", "2222"}));
  // Each proxy starts on a thread of its own.
  ASSERT_TRUE(Eventually([&] {
    return plane.stack->Live("2222") == 1 && plane.stack->Live("18443") == 1 && plane.stack->Live("18080") == 1;
  }));
  EXPECT_EQ(plane.stack->Starts("18080"), 1);
  const std::string run = config::VANTLEAGENTRUNPATH();
  EXPECT_EQ(plane.stack->Target("18080").unixSocket, run + "vantle-agent-ctl-http.sock");
  EXPECT_EQ(plane.stack->Target("18443").unixSocket, run + "vantle-agent-ctl-https.sock");
  EXPECT_EQ(plane.stack->Target("2222"), ProxyTarget{});

  StopProxy("2222");
  StopProxy("7777");  // none runs: nothing happens
  EXPECT_TRUE(Eventually([&] { return plane.stack->Live("2222") == 0; }));
  EXPECT_EQ(ProxyPorts(), (std::vector<std::string>{"18080", "18443"}));
}

TEST_F(JumpToService, EachRunOfThePlaneRunsEveryEntryOnceAndEndedProxiesFreeTheirPort) {
  SetLoader([] {
    return util::Result<Entries>(Entries{{"a", "ssh", "2222"}, {"b", "vnc", "3333"}, {"mgmt", "http", "18080"}});
  });
  Plane first;
  ASSERT_TRUE(first.Enable().ok());
  ASSERT_TRUE(Eventually([&] { return first.stack->Live("2222") == 1 && first.stack->Live("3333") == 1; }));
  EXPECT_EQ(first.stack->Starts("18080"), 0) << "an entry on a management port starts no proxy";

  // A restart of the plane: the earlier proxies end, each entry runs once again.
  Plane second;
  ASSERT_TRUE(second.Enable().ok());
  EXPECT_TRUE(first.wg->Wait(Soon()));
  ASSERT_TRUE(Eventually([&] { return second.stack->Live("2222") == 1 && second.stack->Live("3333") == 1; }));
  EXPECT_EQ(second.stack->Starts("2222"), 1);
  EXPECT_EQ(ProxyPorts(), (std::vector<std::string>{"2222", "3333"}));

  // A listener that fails leaves the table: a later start runs it again.
  second.stack->Fail("4444", true);
  StartProxy("4444");
  ASSERT_TRUE(Eventually([] { return ProxyPorts() == std::vector<std::string>{"2222", "3333"}; }));
  second.stack->Fail("4444", false);
  StartProxy("4444");
  EXPECT_TRUE(Eventually([&] { return second.stack->Live("4444") == 1; }));
  EXPECT_EQ(second.stack->Starts("4444"), 2);

  // The plane stops: its proxies end and leave the table with it.
  second.cancel();
  EXPECT_TRUE(second.wg->Wait(Soon()));
  EXPECT_TRUE(Eventually([] { return ProxyPorts().empty(); }));

  // A loader that fails is the enable's error.
  SetLoader([] { return util::Result<Entries>(util::Error::New("database unavailable")); });
  Plane third;
  auto st = third.Enable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "database unavailable");
}

TEST_F(JumpToService, StoredEntriesFollowTheirSavesAndDeletes) {
  Plane plane;
  RegisterEntryStore();
  // Before the first save the table does not exist: an empty list, and a delete of a
  // name that is not stored succeeds.
  auto none = LoadJumpToServiceConfig();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(DeleteJumpToServiceConfig("ghost").value_or(false));
  ASSERT_TRUE(plane.Enable().ok());

  ASSERT_TRUE(SaveJumpToServiceConfig("ssh", "ssh", "2222").value_or(false));
  auto dup = SaveJumpToServiceConfig("ssh", "vnc", "5900");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "duplicate entry");
  EXPECT_TRUE(Eventually([&] { return plane.stack->Live("2222") == 1; }));
  EXPECT_EQ(plane.stack->Starts("5900"), 0) << "a refused save starts nothing";

  // An entry on the HTTP management port: stored, no second proxy; its delete leaves
  // the management port's own proxy running.
  StartProxy("18080");
  ASSERT_TRUE(Eventually([&] { return plane.stack->Live("18080") == 1; }));  // its own thread
  ASSERT_TRUE(SaveJumpToServiceConfig("panel", "http", "18080").value_or(false));
  EXPECT_EQ(plane.stack->Starts("18080"), 1);
  auto listed = LoadJumpToServiceConfig();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "ssh");
  EXPECT_EQ((*listed)[1].Port, "18080");
  ASSERT_TRUE(DeleteJumpToServiceConfig("panel").value_or(false));
  EXPECT_EQ(ProxyPorts(), (std::vector<std::string>{"18080", "2222"}));

  // A deleted name can be saved again at once, and its proxy follows.
  ASSERT_TRUE(DeleteJumpToServiceConfig("ssh").value_or(false));
  EXPECT_TRUE(Eventually([&] { return plane.stack->Live("2222") == 0; }));
  ASSERT_TRUE(SaveJumpToServiceConfig("ssh", "ssh", "2222").value_or(false));
  EXPECT_TRUE(Eventually([&] { return plane.stack->Live("2222") == 1; }));

  // The next run of the plane reads the store.
  Plane again;
  ASSERT_TRUE(again.Enable().ok());
  EXPECT_TRUE(Eventually([&] { return again.stack->Live("2222") == 1; }));
  EXPECT_EQ(again.stack->Starts("18080"), 0);
}

}  // namespace
}  // namespace vantle::jumptoservice
