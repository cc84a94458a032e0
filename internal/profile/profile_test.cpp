#include "internal/profile/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/database/database.h"
#include "platform/testing/temp_root.h"

namespace vantle::profile {
namespace {

namespace fs = std::filesystem;

TEST(GetUsedProfileDB, PicksTheProfileInUseOrFallsBack) {
  const platform::testing::TempRoot root("vantle-profile");
  ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
  fs::create_directories(fs::path(ProfilesFilePath()).parent_path());

  struct Case {
    const char* name;
    const char* file;  // nullptr: no profiles file
    const char* want;
  } cases[] = {
      {"no file", nullptr, "vantle-agent.db"},
      {"first in use wins",
       "profiles:\n"
       "  - name: default\n    database_name: vantle-agent.db\n    in_used: false\n"
       "  - name: work\n    database_name: vantle-agent-1.db\n    in_used: true\n"
       "  - name: home\n    database_name: vantle-agent-2.db\n    in_used: true\n",
       "vantle-agent-1.db"},
      {"none in use", "profiles:\n  - name: work\n    database_name: w.db\n    in_used: false\n",
       "vantle-agent.db"},
      {"unparsable", "profiles: [\n", "vantle-agent.db"},
      {"path outside the support directory",
       "profiles:\n  - name: evil\n    database_name: ../../etc/x.db\n    in_used: true\n",
       "vantle-agent.db"},
  };
  for (const auto& c : cases) {
    fs::remove(ProfilesFilePath());
    if (c.file) std::ofstream(ProfilesFilePath()) << c.file;
    EXPECT_EQ(GetUsedProfileDB(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantle::profile
