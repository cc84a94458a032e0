#include "internal/jumpToService/jump_to_service.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/logger/log_lines_testing.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::jumptoservice {
namespace {

std::shared_ptr<controlplane::UserspaceTUN> Stack() {
  auto s = controlplane::UserspaceTUN::New("cp-tun0", "100.64.0.7/10", 1280);
  EXPECT_TRUE(s);
  return std::shared_ptr<controlplane::UserspaceTUN>(std::move(*s));
}

TEST(JumpToServiceTest, ProxiesFollowThePlaneAndTheStoredEntries) {
  platform::testing::TempRoot root("vantle-jts");
  ASSERT_TRUE(config::SaveConfig("", "agent", true, false, "18080", "18443", "0", "0").ok());
  {
    logger::LogLines lines;
    StartProxy("9000");
    EXPECT_TRUE(lines.Find("Skip starting TCP proxy before jump-to-service is initialized"));
    EXPECT_TRUE(ProxyPorts().empty());
  }

  // Without an entry source the plane is still remembered, so its own proxies start.
  auto stack = Stack();
  auto [ctx1, cancel1] = util::WithCancel(util::Background());
  auto wg1 = std::make_shared<util::WaitGroup>();
  auto st = EnableJumpToService(ctx1, stack, wg1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "jump-to-service entries are not set up");
  StartProxy("");
  StartProxy("none");
  StartProxy("18080");
  StartProxy("18080");
  EXPECT_EQ(ProxyPorts(), std::vector<std::string>{"18080"});

  // Stored entries, minus the management ports; the earlier plane's proxies stop.
  SetEntrySource([] { return util::Result<std::vector<std::string>>(std::vector<std::string>{"18443", "2222", "3333", "18080"}); });
  auto [ctx2, cancel2] = util::WithCancel(util::Background());
  auto wg2 = std::make_shared<util::WaitGroup>();
  ASSERT_TRUE(EnableJumpToService(ctx2, stack, wg2).ok());
  EXPECT_EQ(ProxyPorts(), (std::vector<std::string>{"2222", "3333"}));
  EXPECT_TRUE(wg1->Wait(util::testutil::Soon()));
  cancel2();
  EXPECT_TRUE(wg2->Wait(util::testutil::Soon()));
  cancel1();
  SetEntrySource(nullptr);
}

}  // namespace
}  // namespace vantle::jumptoservice
