// Test fixture: each test gets its own VANTLE_AGENT_ROOT and a fresh gateway.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/database/database.h"
#include "platform/paths.h"

namespace vantle::database {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantle-db-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("VANTLE_AGENT_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(Reset().ok());
    ASSERT_TRUE(SetFileName("vantle-agent.db").ok());
  }
  void TearDown() override {
    (void)Reset();
    ::unsetenv("VANTLE_AGENT_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::string DbPath() const { return platform::SupportDir() + FileName(); }
  std::string root_;
};

}  // namespace vantle::database
