// The removal script run for real, as root, in a network and a PID namespace of its
// own against an installation planted under a TempRoot: only the processes, devices
// and routes this test made are there to stop and remove.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cmd/macOS-uninstall/privileged_run.h"
#include "cmd/macOS-uninstall/removal_plan.h"
#include "cmd/macOS-uninstall/removal_script.h"
#include "platform/command.h"
#include "platform/dns_config.h"
#include "platform/paths.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/testing/files.h"

namespace vantle::uninstall {
namespace {

namespace fs = std::filesystem;
using util::testutil::ReadFile;
using util::testutil::WriteFile;

// Starts the stand-in programs (the daemon ignores SIGTERM), makes a persistent
// dp-tun0 and the unreachable halves, runs the script traced, and reports what is left.
constexpr const char* kDriver = R"sh(set -e
ip link set lo up
ip tuntap add dev dp-tun0 mode tun
ip -6 route add unreachable ::/1
ip -6 route add unreachable 8000::/1 metric 7
"$2" 300 &
(trap '' TERM; exec "$3" 300) &
for _ in $(seq 100); do
  pgrep -x vantle-agent-gu >/dev/null && pgrep -x vantle-agent-da >/dev/null && break
  sleep 0.1
done
set +e
/bin/bash -x "$1" 2> "$4"
echo "rc=$?"
ip link show dev dp-tun0 >/dev/null 2>&1 && echo "device left"
echo "routes: $(ip -6 route show type unreachable)"
echo "processes: $(pgrep -d, -x 'vantle-agent-gu|vantle-agent-da')"
)sh";

// Plants an installation under a temporary root, with links that lead out of it, and lets each
// test run the removal script once. Run gathers the driver's report, the script's trace and the
// status file into an Outcome, which the tests compare with the files left on disk.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the script is not started without
    // the namespaces.
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and namespaces";
    const std::string r = root_.path();
    // Victims outside the root that links inside it point at.
    ASSERT_TRUE(WriteFile(victims_.path() + "/file", "victim file"));
    ASSERT_TRUE(WriteFile(victims_.path() + "/dir/kept", "victim dir"));
    ASSERT_TRUE(WriteFile(r + "/var/lib/vantle-agent/config.yaml", "x: 1\n"));
    // A link inside the support directory: removing the tree must delete the link and leave the
    // file it points at.
    fs::create_symlink(victims_.path() + "/file", r + "/var/lib/vantle-agent/victim");
    fs::create_directories(r + "/var/log");
    // Here the log directory itself is a link to a directory with content, so following it would
    // empty a place outside the root.
    fs::create_symlink(victims_.path() + "/dir", r + "/var/log/vantle-agent");
    // The target is relative to var, so var/run leads to run inside the root and not to the
    // machine's own /run.
    fs::create_symlink("../run", r + "/var/run");
    ASSERT_TRUE(WriteFile(r + "/run/vantle-agent/events.sock", ""));
    // The presence of this directory is the usual sign that systemd is the running init system.
    fs::create_directories(r + "/run/systemd/system");
    for (const auto& dir : {platform::DataPlaneDHTDir(), platform::ControlPlaneDHTDir()}) {
      ASSERT_TRUE(WriteFile(dir + "/000001.log", "dht"));
    }
    // The plan is built while root_ is in force, so its paths lie under the temporary root.
    plan_ = DefaultPlan();
    ASSERT_TRUE(WriteFile(plan_.jobFile, "[Service]\n"));
    ASSERT_TRUE(WriteFile(plan_.autostartFile, "[Desktop Entry]\n"));
    for (const auto& p : plan_.programs) {
      fs::create_directories(fs::path(p).parent_path());
      // Copies of sleep serve as long-running programs. Linux takes a process name from the file
      // name and cuts it to 15 characters, which is why the driver looks for vantle-agent-gu and
      // vantle-agent-da.
      fs::copy_file("/bin/sleep", p);
    }
    // The marker identifies the file as written by the agent. The two name servers differ, so the
    // final content shows whether the backup was put back.
    ASSERT_TRUE(WriteFile(plan_.resolverFile,
                          std::string(platform::kResolverFileMarker) + "nameserver 100.64.0.53\n"));
    ASSERT_TRUE(WriteFile(plan_.resolverBackup, "nameserver 192.0.2.53\n"));
    // systemd does not run here: a stand-in that records each call and the unit file.
    const std::string stub = r + "/tools/systemctl";
    // Noting whether the unit file exists at each call makes the order visible: disable has to
    // come before the file is removed and daemon-reload after it.
    ASSERT_TRUE(WriteFile(stub,
        "#!/bin/bash\n[ -e '" + plan_.jobFile + "' ] && u=present || u=gone\n"
        "echo \"$* unit=$u\" >> '" + r + "/systemctl.log'\n",
        0755));
    plan_.tools.systemctl = stub;
    // The plan is checked again after the change of tool, before a script made from it runs as
    // root.
    ASSERT_TRUE(CheckPlan(plan_).ok());
  }

  struct Outcome {
    // What the driver printed: the script's exit status and any device, routes or processes still
    // there.
    std::string report;
    // The texts passed to update_status in the order of the calls, taken from the trace because
    // the status file shows only its content at the end.
    std::vector<std::string> statuses;
    std::string lastStatus;
    std::string trace;
  };

  Outcome Run(bool removeData) {
    Outcome out;
    const std::string r = root_.path();
    RunFiles files = PrepareRunFiles();
    EXPECT_TRUE(files.error.ok());
    EXPECT_TRUE(WriteNewFile(files.scriptPath,
                             BuildUninstallScript(plan_, files.statusPath, removeData), 0755).ok());
    EXPECT_TRUE(WriteFile(r + "/driver.sh", kDriver));
    // Inside the driver $1 is the script, $2 and $3 are the two programs and $4 is the trace file,
    // so the order of these arguments must match it.
    platform::Command cmd{"/usr/bin/unshare",
                          {"--net", "--pid", "--fork", "--mount-proc", "/bin/bash", r + "/driver.sh",
                           files.scriptPath, plan_.programs[0], plan_.programs[1], r + "/trace"},
                          std::chrono::seconds(60)};
    auto res = platform::Exec(cmd);
    out.report = res.output;
    EXPECT_TRUE(res.error.ok()) << res.error.Message() << "\n" << res.output;
    out.trace = ReadFile(r + "/trace");
    std::istringstream trace(out.trace);
    for (std::string line; std::getline(trace, line);) {
      // "+ update_status 'text'", with one "+" for each level of nesting.
      const auto plus = line.find_first_not_of('+');
      // For "+ update_status 'Done'" plus is 1 and the 15 characters from there match, so the text
      // starts at 16. A position of 0 means the line does not start with a plus sign, and npos
      // means it is empty or has nothing else.
      if (plus == 0 || plus == std::string::npos || line.compare(plus, 15, " update_status ") != 0) {
        continue;
      }
      std::string text = line.substr(plus + 15);
      // Bash quotes a traced word that contains spaces; the quotes are removed so that the text
      // compares equal to the plain status.
      if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
      out.statuses.push_back(text);
    }
    // Has to be read before RemoveRunFiles takes the run's files away.
    out.lastStatus = ReadFile(files.statusPath);
    RemoveRunFiles(files);
    return out;
  }

  void ExpectSystemCleaned(const Outcome& out) {
    const std::string r = root_.path();
    EXPECT_NE(out.report.find("rc=0\n"), std::string::npos) << out.report;
    EXPECT_EQ(out.report.find("device left"), std::string::npos) << out.report;
    // The line break straight after the space means an empty list; a route left behind would stand
    // between them.
    EXPECT_NE(out.report.find("routes: \n"), std::string::npos) << out.report;
    EXPECT_NE(out.report.find("processes: \n"), std::string::npos) << out.report;
    for (const auto& p : {plan_.jobFile, plan_.autostartFile, plan_.programs[0], plan_.programs[1],
                          plan_.resolverBackup}) {
      // symlink_status looks at the path itself, so a link whose target is gone would still count
      // as left behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    }
    // The backup's content must be back under the resolver file's name, while the backup itself is
    // in the list of removed files above.
    EXPECT_EQ(ReadFile(plan_.resolverFile), "nameserver 192.0.2.53\n");
    EXPECT_EQ(ReadFile(victims_.path() + "/file"), "victim file");
    EXPECT_EQ(ReadFile(victims_.path() + "/dir/kept"), "victim dir");
    // Exactly two calls in this order, the first with the unit file still present and the second
    // after its removal.
    EXPECT_EQ(ReadFile(r + "/systemctl.log"),
              "disable --now vantle-agent.service unit=present\ndaemon-reload unit=gone\n");
    EXPECT_EQ(out.lastStatus, "Uninstall VantleAgent complete.\n");
  }

  // The tests compare the whole list, so a step that is missing, repeated or out of order fails.
  // Data removal adds one step, ahead of the network settings.
  std::vector<std::string> Statuses(bool removeData) const {
    std::vector<std::string> s = {"Stopping VantleAgent processes...", "Booting out launch daemon...",
                                  "Removing " + plan_.programs[0] + "...",
                                  "Removing " + plan_.programs[1] + "...",
                                  "Removing " + plan_.autostartFile + "..."};
    if (removeData) s.push_back("Removing VantleAgent support files...");
    s.push_back("Removing VantleAgent network settings...");
    s.push_back("Uninstall VantleAgent complete.");
    return s;
  }

  platform::testing::TempRoot root_;
  // A directory apart from root_, so that what the planted links point at lies outside the tree
  // being removed.
  platform::testing::TempDir victims_{"vantle-victims"};
  RemovalPlan plan_;
};

TEST_F(Installation, WithDataRemovalEverythingGoesAndNothingOutside) {
  Outcome out = Run(true);
  ExpectSystemCleaned(out);
  EXPECT_EQ(out.statuses, Statuses(true)) << out.trace;
  const std::string r = root_.path();
  for (const auto& p : {r + "/var/lib/vantle-agent", r + "/var/log/vantle-agent",
                        r + "/run/vantle-agent", platform::DataPlaneDHTDir(),
                        platform::ControlPlaneDHTDir()}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  }
  // The socket directory is gone, but the link that also leads to it belongs to the system and
  // stays.
  EXPECT_TRUE(fs::is_symlink(r + "/var/run"));
}

TEST_F(Installation, WithoutDataRemovalTheDirectoriesStay) {
  Outcome out = Run(false);
  ExpectSystemCleaned(out);
  EXPECT_EQ(out.statuses, Statuses(false));
  const std::string r = root_.path();
  EXPECT_EQ(ReadFile(r + "/var/lib/vantle-agent/config.yaml"), "x: 1\n");
  // Without data removal even the link in place of the log directory is left as it was.
  EXPECT_TRUE(fs::is_symlink(r + "/var/log/vantle-agent"));
  EXPECT_TRUE(fs::exists(r + "/run/vantle-agent/events.sock"));
  EXPECT_TRUE(fs::exists(platform::DataPlaneDHTDir() + "/000001.log"));
}

TEST_F(Installation, DHTDirectoriesGoWithTheSupportDirectory) {
  const std::string r = root_.path();
  // The DHT directories lie inside the support directory, which is removed whole,
  // whoever owns what is below it.
  ASSERT_EQ(::chown((r + "/var/lib/vantle-agent/dht").c_str(), 65534, 65534), 0);
  Outcome out = Run(true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(platform::DataPlaneDHTDir())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(platform::ControlPlaneDHTDir())));
  EXPECT_EQ(out.lastStatus, "Uninstall VantleAgent complete.\n");
}

}  // namespace
}  // namespace vantle::uninstall
