/*
 * Checks that the null connection manager keeps nothing it is told and still returns usable
 * objects.
 */
#include "p2pstack/core/connmgr/connmgr.h"

#include <gtest/gtest.h>

#include "p2pstack/testing/resource_manager.h"

namespace p2p::connmgr {
namespace {

TEST(NullConnMgr, DoesNothing) {
  NullConnMgr m;
  peer::ID p;
  auto info = m.GetTagInfo(p);
  ASSERT_TRUE(info.has_value());  // an empty record, never absence
  EXPECT_EQ(info->Value, 0);
  EXPECT_TRUE(info->Tags.empty());
  EXPECT_TRUE(info->Conns.empty());
  m.TagPeer(p, "kbucket", 5);
  m.Protect(p, "autorelay");
  // Stored, this would give 2 from an absent tag's 0, so the empty tag map below shows that the
  // callback's result was not kept.
  m.UpsertTag(p, "relay-v2-hop", [](intptr_t v) { return v + 2; });
  EXPECT_TRUE(m.GetTagInfo(p)->Tags.empty());
  EXPECT_FALSE(m.IsProtected(p, "autorelay"));
  EXPECT_FALSE(m.IsProtected(p, ""));
  EXPECT_FALSE(m.Unprotect(p, "autorelay"));
  // The null manager ignores its limiter, so the check passes whatever the limit is.
  auto limiter = p2p::testing::RefusingResourceManager::New({});
  EXPECT_TRUE(m.CheckLimit(*limiter).ok());
  ASSERT_NE(m.Notifee(), nullptr);
  EXPECT_NE(dynamic_cast<network::NoopNotifiee*>(m.Notifee().get()), nullptr);
  EXPECT_TRUE(m.Close().ok());
}

}  // namespace
}  // namespace p2p::connmgr
