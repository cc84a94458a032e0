// Test fixture: each test gets its own VANTLE_AGENT_ROOT and a fresh gateway.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/database/database.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace vantle::database {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Reset().ok());
    ASSERT_TRUE(SetFileName("vantle-agent.db").ok());
  }
  void TearDown() override { (void)Reset(); }
  std::string DbPath() const { return platform::SupportDir() + FileName(); }
  platform::testing::TempRoot root_{"vantle-db"};
};

}  // namespace vantle::database
