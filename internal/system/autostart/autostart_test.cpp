/*
 * Checks the entry text, the file that holds it, and the stopping of running tray programs, using
 * real files and real processes. The text test calls the formatter directly; the others run in the
 * fixture, so the paths from platform:: and the log capture are set up anew for each of them. File
 * tests compare what is on disk with what GUIAutostartEntry returns, so the exact wording is
 * pinned in one place only. The stop test runs copies of a sleeping program from the GUI path and
 * judges the result by elapsed time and by the signal that ended each process.
 */
#include "internal/system/autostart/autostart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/logger/log_lines_testing.h"
#include "platform/paths.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace vantle::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs under its own VANTLE_AGENT_ROOT and logs into a capture.
class AutostartTest : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as an empty string, so a missing entry shows up as a text
  // mismatch.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The mask drops the file type bits, leaving the permissions with setuid, setgid and sticky.
  // When stat fails the test is marked failed and the zeroed struct yields 0.
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Members are built in this order and destroyed in reverse, so the root exists before the
  // capture starts and outlasts it.
  platform::testing::TempRoot root_{"vantle-autostart"};
  logger::LogLines logs_;
};

TEST(GUIAutostartEntry, GoldenTextAndQuoting) {
  auto text = GUIAutostartEntry("/usr/local/bin/vantle-agent-gui");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=VantleAgent\n"
            "Comment=VantleAgent tray application\n"
            "Exec=/usr/local/bin/vantle-agent-gui\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");

  struct Case {
    const char* path;
    const char* exec_line;  // nullptr: refused
  };
  // A reserved character puts the path in quotes and is escaped twice, once for the quoting and
  // once for the string value: a dollar sign gets two backslashes before it, and one backslash
  // becomes four. A percent sign is doubled without quotes, since a single one would start a field
  // code. The line feed must be refused because the rest of the path would become a second Exec
  // line.
  const Case cases[] = {
      {"/opt/Vantle Agent/gui", "Exec=\"/opt/Vantle Agent/gui\"\n"},
      {"/opt/$(x)/g`u`i", "Exec=\"/opt/\\\\$(x)/g\\\\`u\\\\`i\"\n"},
      {"/opt/100%/gui", "Exec=/opt/100%%/gui\n"},
      {"/opt/a\\b", "Exec=\"/opt/a\\\\\\\\b\"\n"},
      {"/opt/gui\nExec=/bin/evil", nullptr},
  };
  for (const auto& c : cases) {
    auto t = GUIAutostartEntry(c.path);
    if (c.exec_line == nullptr) {
      EXPECT_FALSE(t.ok()) << c.path;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.path;
    // The expected text includes the line feed, so extra characters after the command would fail
    // the match.
    EXPECT_NE(t->find(c.exec_line), std::string::npos) << *t;
  }
}

TEST_F(AutostartTest, InstallTwiceThenRemove) {
  const std::string file = platform::GuiAutostartFile();
  const mode_t old_mask = ::umask(077);  // a new file is 0644 whatever the umask
  ASSERT_TRUE(SetGUIAutoStart(true).ok());
  // The second call finds the file already there and must succeed as well.
  ASSERT_TRUE(SetGUIAutoStart(true).ok());
  ::umask(old_mask);
  EXPECT_EQ(Read(file), *GUIAutostartEntry(platform::GuiProgram()));
  // Under umask 077 a plain create with 0644 would end up as 0600, so this shows that the mode is
  // set explicitly.
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_NE(logs_.Text().find("GUI LaunchAgent installed successfully"), std::string::npos);

  // An existing file keeps its permissions and is rewritten whole.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  { std::ofstream(file) << std::string(4096, 'x'); }
  ASSERT_TRUE(installLaunchAgent().ok());
  EXPECT_EQ(Mode(file), 0600u);
  // The filler is longer than the entry, so a write that did not truncate would leave a tail of
  // x's.
  EXPECT_EQ(Read(file), *GUIAutostartEntry(platform::GuiProgram()));

  ASSERT_TRUE(SetGUIAutoStart(false).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(logs_.Text().find("GUI LaunchAgent removed successfully"), std::string::npos);

  // Absent: success, and nothing is logged.
  const std::string before = logs_.Text();
  ASSERT_TRUE(removeLaunchAgent().ok());
  EXPECT_EQ(logs_.Text(), before);
}

TEST_F(AutostartTest, WriteFailureIsReturnedAndLogged) {
  // The entry's place is taken by a directory.
  fs::create_directories(platform::GuiAutostartFile());
  // Opening a directory for writing fails even for root, which a test based on permissions could
  // not rely on.
  auto st = installLaunchAgent();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("failed to write LaunchAgent plist: ", 0), 0u) << st.error().Message();
  EXPECT_NE(logs_.Text().find("[ERROR]: Failed to write LaunchAgent plist: "), std::string::npos)
      << logs_.Text();
}

// The stand-ins sleep longer than any test runs.
pid_t SpawnSleeper(const std::string& program, bool ignore_term) {
  return platform::testing::SpawnSleeper(program, 30, ignore_term);
}
using platform::testing::EndSignal;

TEST_F(AutostartTest, StopSendsTermThenKillsWhatIgnoresIt) {
  const std::string gui = platform::GuiProgram();
  fs::create_directories(fs::path(gui).parent_path());
  // Processes are matched by executable path, so a copy of sleep placed at the GUI path counts as
  // a tray application.
  fs::copy_file("/bin/sleep", gui);
  fs::permissions(gui, fs::perms(0755));

  // Nothing running: false at once.
  logger::Entry log(logger::DaemonLogger());
  EXPECT_FALSE(stopGUIBeforeUpdate(log));
  EXPECT_NE(logs_.Text().find("No GUI process running; nothing to stop before the update"),
            std::string::npos);

  // One that quits on SIGTERM is not killed, and the stop returns without the grace time.
  const pid_t polite = SpawnSleeper(gui, false);
  // It ignores SIGTERM, so if it were matched by mistake the stop would run into the grace time
  // and break the 2 s limit below.
  const pid_t elsewhere = SpawnSleeper("/bin/sleep", true);  // another path: untouched
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stopGUIBeforeUpdate(log));
  // The limit lies well under the default grace of 5000 ms. The child has not been waited for yet,
  // so the stop must not count an exited, unreaped process as running.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(EndSignal(polite), SIGTERM);
  EXPECT_NE(logs_.Text().find(fmt::format("Stopping GUI before the update (pids: {})", polite)),
            std::string::npos) << logs_.Text();

  // Two instances, one ignoring SIGTERM: both are signalled, the stubborn one is killed
  // once the grace time has passed.
  const pid_t stubborn = SpawnSleeper(gui, true);
  const pid_t second = SpawnSleeper(gui, false);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stopGUIBeforeUpdate(log));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound is the default grace time; the upper one leaves 3 s for polling and a loaded
  // machine.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  int status = 0;
  ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // Both stops must have left this one running; it is then ended with SIGKILL because it ignores
  // SIGTERM.
  EXPECT_EQ(EndSignal(elsewhere), 0);
  ::kill(elsewhere, SIGKILL);
  ::waitpid(elsewhere, &status, 0);
}

}  // namespace
}  // namespace vantle::system
