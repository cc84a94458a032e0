/*
 * Pins how a removal plan is built and checked: paths are cleaned, duplicates dropped, process
 * names cut, and a plan refused when it names something outside a known set. The path tests are
 * plain pairs of input and result. The plan tests create a TempRoot first, because the plan's file
 * paths are expected under that root, so it has to exist before DefaultPlan or CheckPlan is
 * called. Each refusal starts from a fresh default plan with one entry spoiled, so the message can
 * be matched to that entry.
 */
#include "cmd/macOS-uninstall/removal_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"

namespace vantle::uninstall {
namespace {

// Nothing lies above the root of an absolute path, so "/../var" gives "/var". A relative path
// keeps what it cannot cancel: in "a/../.." the first ".." cancels "a" and the second stays.
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/var/lib/vantle-agent/", "/var/lib/vantle-agent"},
      {"/var//lib///vantle-agent//", "/var/lib/vantle-agent"},
      {"/var/./lib/.", "/var/lib"},
      {"/var/lib/../log/x", "/var/log/x"},
      {"/..", "/"},
      {"/../var", "/var"},
      {"a/../..", ".."},
      {"a/b/../c", "a/c"},
      {"./a/", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "input " << in;
}

TEST(UniquePaths, KeepsFirstAppearanceOfCleanForms) {
  EXPECT_EQ(uniquePaths({"/var/lib/vantle-agent/", "/var/lib/vantle-agent/",
                         "/var/log/vantle-agent/", "/var/run/vantle-agent/",
                         "/var/log/vantle-agent"}),
            (std::vector<std::string>{"/var/lib/vantle-agent", "/var/log/vantle-agent",
                                      "/var/run/vantle-agent"}));
  // The first three inputs clean to "." and yield no entry; the next three all clean to "/a/b" and
  // yield one.
  EXPECT_EQ(uniquePaths({"", ".", "./", "/a//b/", "/a/b/.", "/a/c/../b", "x"}),
            (std::vector<std::string>{"/a/b", "x"}));
}

TEST(KernelProcessName, FirstFifteenBytes) {
  // The name has 16 bytes, so just its final "i" is lost.
  EXPECT_EQ(KernelProcessName("vantle-agent-gui"), "vantle-agent-gu");
  EXPECT_EQ(KernelProcessName("vantle-agent-daemon"), "vantle-agent-da");
  EXPECT_EQ(KernelProcessName("short"), "short");
}

TEST(DefaultPlan, ThreeDirectoriesUnderTheRootAndTheRunLinkTaken) {
  platform::testing::TempRoot root;
  // The run directory's parent as Debian has it: a link to /run, inside the root.
  ASSERT_TRUE(util::MakeDirs(root.path() + "/var", 0755).ok());
  // The target is relative to /var, so the link leads to run inside the root. The plan must name
  // the resolved directory, since the removal script skips a path whose parent folder is a link.
  ASSERT_EQ(::symlink("../run", (root.path() + "/var/run").c_str()), 0);
  RemovalPlan plan = DefaultPlan();
  EXPECT_EQ(plan.cleanupDirectories,
            (std::vector<std::string>{root.path() + "/var/lib/vantle-agent",
                                      root.path() + "/var/log/vantle-agent",
                                      root.path() + "/run/vantle-agent"}));
  EXPECT_EQ(plan.jobFile, root.path() + "/etc/systemd/system/vantle-agent.service");
  EXPECT_EQ(plan.programs, (std::vector<std::string>{root.path() + "/usr/local/bin/vantle-agent-gui",
                                                     root.path() + "/usr/local/bin/vantle-agent-daemon"}));
  EXPECT_TRUE(CheckPlan(plan).ok()) << CheckPlan(plan).error().Message();
  for (const auto* tool : {&plan.tools.pkill, &plan.tools.rm, &plan.tools.ip}) {
    EXPECT_EQ(tool->front(), '/') << *tool;
  }
}

TEST(CheckPlan, RefusesWhatIsNotAKnownCleanPathUnderTheRoot) {
  platform::testing::TempRoot root;
  const std::string r = root.path();
  struct Case {
    std::string path;
    bool ok;
  };
  // The first row repeats a directory the default plan already lists, so a duplicate is accepted.
  // The rows with a trailing slash, a doubled slash or ".." name a known directory and are refused
  // all the same: CheckPlan wants the text clean already.
  const Case cases[] = {
      {r + "/var/lib/vantle-agent", true},
      {r + "/var/run/vantle-agent", true},
      {r + "/usr/local/bin/vantle-agent-gui", true},
      {"/", false},
      {r, false},
      {r + "/", false},
      {r + "/var", false},
      {r + "/var/lib", false},
      {"var/lib/vantle-agent", false},
      {"", false},
      {r + "/var/lib/vantle-agent/", false},
      {r + "//var/lib/vantle-agent", false},
      {r + "/var/lib/../lib/vantle-agent", false},
      {"/var/lib/vantle-agent", false},  // outside the root
      {r + "/var/lib/vantle-agent/identity", false},  // not in the table
      {r + "/home", false},
  };
  for (const auto& c : cases) {
    RemovalPlan plan = DefaultPlan();
    plan.cleanupDirectories.push_back(c.path);
    auto st = CheckPlan(plan);
    EXPECT_EQ(st.ok(), c.ok) << c.path;
    if (!c.ok && !st.ok()) {
      EXPECT_EQ(st.error().Message(), "refusing to remove " + c.path);
    }
  }

  RemovalPlan plan = DefaultPlan();
  plan.programs.push_back("/etc");
  EXPECT_EQ(CheckPlan(plan).error().Message(), "refusing to remove /etc");
  plan = DefaultPlan();
  // A bare name would be looked up through PATH, so a tool has to be given by its absolute path.
  plan.tools.rm = "rm";
  EXPECT_EQ(CheckPlan(plan).error().Message(), "refusing to run rm");
  plan = DefaultPlan();
  plan.tunnelDevices.push_back("dp-tun0; reboot");
  EXPECT_EQ(CheckPlan(plan).error().Message(), "refusing the name dp-tun0; reboot");
}

}  // namespace
}  // namespace vantle::uninstall
