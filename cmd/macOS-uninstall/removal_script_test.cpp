/*
 * Checks the generated scripts at three levels: their text against golden files, their syntax and
 * quoting through a real bash, and their behaviour in full runs. The full runs use the StubRun
 * fixture, which plants an installation under a TempRoot and replaces most tools with small
 * logging scripts. A test changes plan_ or a stub first and then calls Run, which builds the
 * script, executes it and leaves the final status line in lastStatus_ for the checks.
 */
#include "cmd/macOS-uninstall/removal_script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "cmd/macOS-uninstall/privileged_run.h"
#include "platform/command.h"
#include "platform/dns_config.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "util/file.h"
#include "util/testing/files.h"

namespace vantle::uninstall {
namespace {

// Every field spelled out, so the golden scripts do not depend on this machine.
RemovalPlan FixedPlan() {
  RemovalPlan p;
  p.cleanupDirectories = {"/var/lib/vantle-agent", "/var/log/vantle-agent", "/run/vantle-agent"};
  p.dhtDirectories = {"/tmp/.dp/dht-datastore", "/tmp/.cp/dht-datastore"};
  p.jobFile = "/etc/systemd/system/vantle-agent.service";
  p.jobUnit = "vantle-agent.service";
  p.systemdRunDir = "/run/systemd/system";
  p.programs = {"/usr/local/bin/vantle-agent-gui", "/usr/local/bin/vantle-agent-daemon"};
  p.autostartFile = "/etc/xdg/autostart/vantle-agent-gui.desktop";
  p.resolverFile = "/etc/resolv.conf";
  p.resolverBackup = "/etc/resolv-vantle-agernt.conf.buk";
  p.processNames = {"vantle-agent-gui", "vantle-agent-daemon"};
  p.tunnelDevices = {"dp-tun0", "cp-tun0"};
  // The tools are filled by position, in the order pkill, pgrep, systemctl, rm, ip.
  p.tools = {"/usr/bin/pkill", "/usr/bin/pgrep", "/usr/bin/systemctl", "/usr/bin/rm", "/usr/sbin/ip"};
  return p;
}

util::Status BashSyntax(const std::string& script) {
  platform::testing::TempDir dir;
  const std::string path = dir.path() + "/script.sh";
  if (!util::testutil::WriteFile(path, script)) return util::Error::New("write");
  // With -n bash parses the file without running any of it, so a script that removes things can be
  // checked here.
  auto out = platform::RunCommand("/bin/bash", {"-n", path});
  if (!out) return out.error();
  return util::OkStatus();
}

TEST(UninstallScript, MatchesTheGoldenScriptsAndParses) {
  const std::string status = "/tmp/vantle-agent-uninstall.AbC123/vantle-agent-uninstall-status.txt";
  for (bool removeData : {true, false}) {
    // The path is relative, so the test has to run in the directory that holds testdata.
    const std::string golden = removeData ? "testdata/uninstall-remove-data.sh"
                                          : "testdata/uninstall-keep-data.sh";
    const std::string script = BuildUninstallScript(FixedPlan(), status, removeData);
    // VANTLE_UPDATE_GOLDEN=1 rewrites the files after a deliberate change.
    if (std::getenv("VANTLE_UPDATE_GOLDEN")) {
      // After a rewrite the comparison below reads back what was just written, so such a run says
      // nothing about the old golden text.
      ASSERT_TRUE(util::testutil::WriteFile(golden, script));
    }
    EXPECT_EQ(script, util::testutil::ReadFile(golden)) << golden;
    auto st = BashSyntax(script);
    EXPECT_TRUE(st.ok()) << st.error().Message();
  }
  // Without data removal no directory line is there; with it each comes once.
  const std::string keep = BuildUninstallScript(FixedPlan(), status, false);
  EXPECT_EQ(keep.find("remove_path '/var/lib/vantle-agent'"), std::string::npos);
  const std::string all = BuildUninstallScript(FixedPlan(), status, true);
  // The newline in the pattern makes it match the complete command, not a longer path that starts
  // the same way. The second search begins one byte after the first hit and so finds a repeated
  // line.
  const auto first = all.find("remove_path '/var/lib/vantle-agent'\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(all.find("remove_path '/var/lib/vantle-agent'\n", first + 1), std::string::npos);

  // The single quote in the directory name makes the syntax check cover escaped values too.
  const std::string self = BuildSelfRemovalScript("/usr/local/bin/vantle-agent-uninstall",
                                                  "/tmp/d'x/vantle-agent-self-remove.sh", "/tmp/d'x");
  auto st = BashSyntax(self);
  EXPECT_TRUE(st.ok()) << st.error().Message();
}

TEST(ShellQuote, RandomBytesComeBackUnchangedThroughBash) {
  // The fixed seed gives the same values in each run, so a failing index can be looked up again.
  std::mt19937 rng(7);
  // Bytes that mean something to the shell, often, besides any other byte but NUL.
  const std::string special = "'\"$`\\\n !*?[]{}();&|<>~#\t";
  std::vector<std::string> values;
  for (int i = 0; i < 10000; ++i) {
    // Lengths run from 0 to 23, so empty values occur among the random ones as well.
    std::string v(rng() % 24, ' ');
    for (auto& c : v) {
      // About half the bytes come from the special set. The others are 1 to 255, since a NUL
      // cannot be part of a command argument.
      c = rng() % 2 ? special[rng() % special.size()] : static_cast<char>(1 + rng() % 255);
    }
    values.push_back(std::move(v));
  }
  values.push_back("");
  values.push_back("'");
  values.push_back("''\\'");
  // Linux limits a single argument to 128 KiB, and the whole batch is one -c argument. A value of
  // 23 quotes grows to 23 * 4 + 2 = 94 bytes, 95 with its blank, so 1000 values stay near 95,000
  // bytes.
  constexpr std::size_t kBatch = 1000;
  for (std::size_t start = 0; start < values.size(); start += kBatch) {
    const std::size_t end = std::min(values.size(), start + kBatch);
    // printf repeats its format for each argument, so every value comes back ended by a NUL, a
    // byte no value contains.
    std::string line = "printf '%s\\0'";
    for (std::size_t i = start; i < end; ++i) line += " " + ShellQuote(values[i]);
    auto out = platform::RunCommand("/bin/bash", {"-c", line});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    std::size_t pos = 0;
    for (std::size_t i = start; i < end; ++i) {
      const std::size_t nul = out->find('\0', pos);
      ASSERT_NE(nul, std::string::npos);
      ASSERT_EQ(out->substr(pos, nul - pos), values[i]) << "value " << i;
      pos = nul + 1;
    }
    // Nothing may follow the last NUL: extra output would mean that a value had split into several
    // words.
    EXPECT_EQ(pos, out->size());
  }
}

// The planted installation of a stub run: stand-in tools that record their arguments,
// and the programs and service under a TempRoot. Nothing on this machine is touched.
class StubRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // remove_path skips a path whose parent is not owned by uid 0, so for another user the planted
    // files would stay.
    if (::geteuid() != 0) GTEST_SKIP() << "removal checks that folders are root's";
    tools_ = root_.path() + "/tools";
    // Must follow the construction of root_, which decides where the default paths point.
    plan_ = DefaultPlan();
    // Exit 1 from pkill and pgrep means that no process matched, so the waits end at once; from ip
    // it means no device and no route. rm is the real one, so files really go.
    plan_.tools = {Stub("pkill", "exit 1"), Stub("pgrep", "exit 1"), Stub("systemctl", "exit 0"),
                   "/usr/bin/rm", Stub("ip", "exit 1")};
    for (const auto& p : plan_.programs) ASSERT_TRUE(util::testutil::WriteFile(p, "x", 0755));
    ASSERT_TRUE(util::testutil::WriteFile(plan_.jobFile, "[Unit]\n"));
    ASSERT_TRUE(util::testutil::WriteFile(plan_.autostartFile, "[Desktop Entry]\n"));
  }

  // A stand-in that logs "<name> <args>" and then runs `body`.
  std::string Stub(const std::string& name, const std::string& body) {
    // Stubs of the same name share a path, so a test that calls this again replaces the earlier
    // behaviour.
    const std::string path = tools_ + "/" + name;
    EXPECT_TRUE(util::testutil::WriteFile(
        path, "#!/bin/bash\necho \"" + name + " $*\" >> '" + root_.path() + "/calls'\n" + body + "\n",
        0755));
    return path;
  }

  RunOutcome Run(bool removeData) {
    RunFiles files = PrepareRunFiles();
    EXPECT_TRUE(files.error.ok()) << files.error.Message();
    EXPECT_TRUE(WriteNewFile(files.scriptPath,
                             BuildUninstallScript(plan_, files.statusPath, removeData), 0755).ok());
    RunOutcome out = RunAndPoll(PrivilegedCommand(files.scriptPath), files.statusPath,
                                [](const std::string&) {});
    // Has to be read before RemoveRunFiles deletes the directory the status file is in.
    lastStatus_ = util::testutil::ReadFile(files.statusPath);
    RemoveRunFiles(files);
    EXPECT_FALSE(util::PathExists(files.dir));
    return out;
  }

  platform::testing::TempRoot root_;
  std::string tools_;
  RemovalPlan plan_;
  std::string lastStatus_;
};

TEST_F(StubRun, AFailingRemovalKeepsItsStatusAndFailsTheRun) {
  // remove_path ends with the status of rm, so "set -e" stops the script at the unit file with
  // status 1, and the last status written is the one from before that removal.
  plan_.tools.rm = Stub("rm", "exit 1");
  RunOutcome out = Run(false);
  EXPECT_EQ(lastStatus_, "Booting out launch daemon...\n");
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text, "Uninstall failed: exit status 1");
  // The unit file was the first removal: what follows never ran.
  EXPECT_TRUE(util::PathExists(plan_.jobFile));
  EXPECT_TRUE(util::PathExists(plan_.programs[0]));
}

TEST_F(StubRun, ASurvivingDaemonKeepsTheUnitFile) {
  // A pgrep that always finds a process makes both waits run to their end: 48 rounds of 0.25 s,
  // about 12 s of sleep. The script then exits before its first removal.
  plan_.tools.pgrep = Stub("pgrep", "exit 0");
  RunOutcome out = Run(true);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text, "Uninstall failed: exit status 1");
  EXPECT_EQ(lastStatus_, std::string(kServiceStatus) + "\n");
  EXPECT_TRUE(util::PathExists(plan_.jobFile));
  const std::string calls = util::testutil::ReadFile(root_.path() + "/calls");
  // The pattern is the daemon's name cut to 15 bytes.
  EXPECT_NE(calls.find("pkill -KILL -x vantle-agent-da"), std::string::npos) << calls;
}

TEST_F(StubRun, TheResolverBackupGoesBackOnlyOverTheDaemonsFile) {
  const std::string backup = "nameserver 192.0.2.53\n";
  struct Case {
    const char* name;
    std::string file, want;
  };
  const Case cases[] = {
      {"ours", std::string(platform::kResolverFileMarker) + "nameserver 100.64.0.53\n", backup},
      // Changed since the daemon wrote it: the file stays, the stale backup goes.
      {"changed", "nameserver 198.51.100.1\n", "nameserver 198.51.100.1\n"},
  };
  for (const auto& c : cases) {
    // Both files are written anew for each case, because a run consumes the backup. The programs
    // and the unit file are gone after the first run, and the script passes over them in the
    // second.
    ASSERT_TRUE(util::testutil::WriteFile(plan_.resolverFile, c.file));
    ASSERT_TRUE(util::testutil::WriteFile(plan_.resolverBackup, backup));
    RunOutcome out = Run(false);
    EXPECT_FALSE(out.failed) << c.name << ": " << out.text;
    EXPECT_EQ(util::testutil::ReadFile(plan_.resolverFile), c.want) << c.name;
    // The backup is gone in both cases, moved over the file in one and removed in the other.
    EXPECT_FALSE(util::PathExists(plan_.resolverBackup)) << c.name;
  }
}

}  // namespace
}  // namespace vantle::uninstall
