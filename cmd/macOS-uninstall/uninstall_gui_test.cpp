// The uninstaller's windows as a person sees them: the test program on a private Xvfb
// server, clicked through XTest and read back by pixels and by its frame dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/macOS-uninstall/privileged_run.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/x11/x_harness.h"
#include "platform/testing/x11/x_test.h"
#include "util/testing/files.h"
#include "util/testing/test_deadline.h"

namespace vantle::uninstall {
namespace {

namespace fs = std::filesystem;
using platform::testing::Rgb;
using platform::testing::XWindowInfo;
using util::testutil::ReadFile;
using util::testutil::WriteFile;

// Runs the uninstaller's GUI as a child process and checks what it puts on the screen. Start gives
// the program paths for a frame dump and a frame counter in the test's temporary directory, and
// the helpers poll both. A click combines a control's position from the dump with the window's
// origin from the X server, so the control must have been drawn first. A fake privileged command
// holds the run open until Go creates a file, which lets a test look at the progress window.
// WaitExit clears pid_ once the program is reaped; TearDown kills one that is still there.
constexpr const char* kMain = "Uninstall VantleAgent";

class Gui : public platform::testing::XServerTest {
 protected:
  void SetUp() override {
    // A fatal failure inside OpenSession returns from that function alone; the macro makes SetUp
    // return too.
    ASSERT_NO_FATAL_FAILURE(OpenSession(false));
    // Start passes this directory as TMPDIR unless the test names another, so it has to exist
    // before the program runs.
    fs::create_directories(dir_.path() + "/tmp");
  }

  void TearDown() override {
    // The guard matters because kill(-1, ...) would signal every process the user may signal, and
    // pid_ is -1 both before Start and after WaitExit has reaped the program.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) {
      SaveScreenIfFailed("uninstall-gui");
      const std::string log = ReadFile(dir_.path() + "/app.log");
      const std::string dump = ReadFile(dir_.path() + "/dump.jsonl");
      // The start is worked out with a comparison because sizes are unsigned: a dump of 5000 bytes
      // prints from 2000, while for one of 200 bytes a plain subtraction would wrap and substr
      // would throw.
      std::fprintf(stderr, "frames %llu, dump tail:\n%s\n", static_cast<unsigned long long>(Frames()),
                   dump.substr(dump.size() > 3000 ? dump.size() - 3000 : 0).c_str());
      std::fprintf(stderr, "program output:\n%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
  }

  // Starts `program` (the test program unless given) with the privileged command
  // `command`; `isolated` runs it in a network and PID namespace of its own.
  void Start(const std::string& command, const std::string& program = UNINSTALL_UI_TEST,
             const std::string& tmpdir = "", bool isolated = false) {
    const std::string dump = dir_.path() + "/dump.jsonl";
    const std::string frames = dir_.path() + "/frames";
    // The program gets this list as its whole environment and inherits nothing, so settings of the
    // person running the tests do not change what it draws.
    std::vector<std::string> env = {"DISPLAY=" + server->display(), "VANTLE_GUI_TEST_DUMP=" + dump,
                                    "VANTLE_GUI_TEST_FRAMES=" + frames,
                                    "TMPDIR=" + (tmpdir.empty() ? dir_.path() + "/tmp" : tmpdir),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    // As nothing is inherited, the root directory has to be handed on by name for the program to
    // work on the same tree as the test.
    if (const char* root = std::getenv("VANTLE_AGENT_ROOT")) env.push_back(std::string("VANTLE_AGENT_ROOT=") + root);
    // Mesa's software driver keeps allocations to the end that no unwinder can name, so
    // the leak check stays with the flow's and engine's own tests.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    // The parent returns at once without waiting for a window, so tests wait for what they need.
    // If execve fails, the child leaves with 127 through _exit, which does not run the exit
    // handlers or flush the buffers it copied from the test.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Both arrays hold pointers into the strings of env and words, so those must not change once
      // the pointers are taken. execve needs a null pointer at the end of each.
      std::vector<char*> envp, argv;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<std::string> words = {program, "--command", command};
      // A new PID namespace holds only the children of unshare, hence --fork, and --mount-proc
      // gives them a /proc that matches it. pid_ is then the process of unshare, which passes on
      // the program's exit status.
      if (isolated) {
        words.insert(words.begin(), {"/usr/bin/unshare", "--net", "--pid", "--fork", "--mount-proc"});
      }
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      const std::string p = words.front();
      // Both output streams go to one log, which TearDown prints after a failure and one test
      // searches for GLFW errors.
      const int out = ::open((dir_.path() + "/app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(p.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  // The exit status once the program ended; -1 if it did not within the deadline.
  int WaitExit() {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the program runs, so the poll goes on until it returns
    // the pid, which also reaps the process.
    const bool ended = util::testutil::Eventually(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::milliseconds(20));
    // pid_ is kept here, so TearDown still kills and reaps the program.
    if (!ended) return -1;
    pid_ = -1;
    // A death by signal is reported the way shells do it, for example 139 for signal 11, so a
    // crash cannot pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A fake privileged command: two statuses, then waits for the go file, then a last
  // status and `code`.
  std::string Fake(int code) {
    const std::string path = dir_.path() + "/fake" + std::to_string(code);
    // The script writes its status beside the file named by its first argument: for /t/run/script
    // that is /t/run/vantle-agent-uninstall-status.txt. The wait for the go file ends by itself
    // after 400 sleeps of 0.05 s, about 20 s, so a test that stops early does not leave the script
    // waiting for good.
    WriteFile(path,
              "#!/bin/bash\ns=\"${1%/*}/vantle-agent-uninstall-status.txt\"\n"
              "sleep 0.5; printf 'Stopping VantleAgent processes...\\n' > \"$s\"\n"
              "sleep 0.5; printf 'Removing VantleAgent support files...\\n' > \"$s\"\n"
              "for _ in $(seq 400); do [ -e '" + dir_.path() + "/go' ] && break; sleep 0.05; done\n"
              "printf 'Uninstall VantleAgent complete.\\n' > \"$s\"\nexit " + std::to_string(code) + "\n",
              0755);
    return path;
  }
  // The script tests only that the file exists, so it can be empty.
  void Go() { WriteFile(dir_.path() + "/go", ""); }

  // The items of the latest dumped frame of a window.
  nlohmann::json Items(const std::string& title) {
    // Stays null when the window has no frame yet; looping over a null JSON value runs zero times,
    // so Item then finds nothing.
    nlohmann::json last;
    std::ifstream in(dir_.path() + "/dump.jsonl");
    for (std::string line; std::getline(in, line);) {
      // The program may be in the middle of writing the last line. Parsing without exceptions
      // marks such a line as discarded, and the frame before it counts as the latest.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["window"] == title) last = j["items"];
    }
    return last;
  }
  // Matches the whole text and returns a copy of the first item that has it, so the result stays
  // valid while later frames are dumped.
  std::optional<nlohmann::json> Item(const std::string& title, const std::string& text) {
    for (const auto& i : Items(title)) {
      if (i["text"] == text) return i;
    }
    return std::nullopt;
  }
  bool WaitText(const std::string& title, const std::string& text) {
    return util::testutil::Eventually([&] { return Item(title, text).has_value(); },
                                      std::chrono::milliseconds(20));
  }
  // An item that is absent does not count as disabled: waiting for false also needs the control to
  // be drawn.
  bool WaitEnabled(const std::string& title, const std::string& text, bool enabled) {
    return util::testutil::Eventually([&] {
      auto i = Item(title, text);
      return i && (*i)["enabled"] == enabled;
    }, std::chrono::milliseconds(20));
  }

  // Clicks a control of a window by its text.
  void Click(const std::string& title, const std::string& text) {
    // A failed ASSERT returns from Click alone, so the test carries on with the failure recorded.
    // Click does not look at whether the control is enabled; callers wait for that first.
    auto w = x_->WaitWindow(title);
    ASSERT_TRUE(w) << "no window " << title;
    ASSERT_TRUE(WaitText(title, text)) << "no " << text << " in " << title;
    auto i = *Item(title, text);
    // Item positions are relative to the window. With the window at (100, 50) and an item at x 20,
    // y 300, height 30, the click lands at (130, 365), 10 pixels inside the left edge and halfway
    // down.
    x_->Click(w->x + i["x"].get<int>() + 10, w->y + i["y"].get<int>() + i["h"].get<int>() / 2);
  }

  // Text without leading digits gives 0, so an empty counter file reads as no frames.
  std::uint64_t Frames() {
    return std::strtoull(ReadFile(dir_.path() + "/frames").c_str(), nullptr, 10);
  }

  // Saves a picture only when VANTLE_GUI_SHOTS names a directory; ordinary runs skip it.
  void Shot(const std::string& name, const std::optional<XWindowInfo>& w) {
    const char* dir = std::getenv("VANTLE_GUI_SHOTS");
    if (dir && w) {
      EXPECT_TRUE(x_->SavePng(std::string(dir) + "/" + name + ".png", w).ok());
    }
  }

  // Uses the same whole-number division for both axes: on a screen of 1280 by 800, a window of 760
  // by 360 belongs at (260, 220).
  void ExpectCentred(const XWindowInfo& w, int width, int height) {
    EXPECT_EQ(w.width, width);
    EXPECT_EQ(w.height, height);
    EXPECT_EQ(w.x, (x_->ScreenWidth() - width) / 2);
    EXPECT_EQ(w.y, (x_->ScreenHeight() - height) / 2);
  }

  // Through the check box, Uninstall and Yes to the progress window.
  std::optional<XWindowInfo> StartRun() {
    Click(kMain, "I understand this will remove VantleAgent from this computer.");
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. The wait
    // is needed because Uninstall stays disabled until the program has handled the tick.
    EXPECT_TRUE(WaitEnabled(kMain, "Uninstall", true));
    Click(kMain, "Uninstall");
    Click("Confirm Uninstall", "Yes");
    // The progress window has the main window's title; the main window hides.
    std::optional<XWindowInfo> progress;
    // The title cannot tell the two windows apart, so the width does: 680 for the progress window
    // against 760 for the main one.
    util::testutil::Eventually([&] {
      progress = x_->FindWindow(kMain);
      return progress && progress->width == 680;
    }, std::chrono::milliseconds(20));
    return progress;
  }

  platform::testing::TempDir dir_{"vantle-gui"};
  // A value of -1 means there is no child left to kill or reap.
  pid_t pid_ = -1;
};

TEST_F(Gui, OpenGLDrawsUnderXvfb) {
  // Checks drawing without the uninstaller, so a broken OpenGL setup shows up here by itself.
  auto st = platform::testing::CheckOpenGLDraws(server->display());
  ASSERT_TRUE(st.ok()) << st.error().Message();
}

TEST_F(Gui, MainWindowAtStartThenQuit) {
  Start(Fake(0));
  auto w = x_->WaitWindow(kMain);
  ASSERT_TRUE(w);
  ExpectCentred(*w, 760, 360);
  // Besides the disabled button, this proves that a frame has been dumped, which the unchecked
  // lookups of the header and the data box below rely on.
  ASSERT_TRUE(WaitEnabled(kMain, "Uninstall", false));
  auto header = *Item(kMain, "header");
  EXPECT_EQ(x_->Pixel(w->x + w->width / 2, w->y + header["y"].get<int>() + 3), (Rgb{0, 51, 102}));
  EXPECT_EQ((*Item(kMain, "Also remove local data and logs."))["on"], true);
  Shot("main-window", w);
  // Idle: no frame for 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 300 ms before this reading let the opening frames finish; a redraw after it would raise
  // the counter and fail the comparison.
  const auto before = Frames();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(Frames(), before);
  Click(kMain, "Quit");
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(Gui, ASuccessfulRunThenNoKeepsTheUninstaller) {
  platform::testing::TempRoot root;
  // The planted file stands where the installed uninstaller would be, so its unchanged content at
  // the end shows that No removed nothing.
  WriteFile(platform::UninstallerProgram(), "planted", 0755);
  Start(Fake(0));
  auto progress = StartRun();
  ASSERT_TRUE(progress);
  ExpectCentred(*progress, 680, 280);
  // This is the last status the fake command writes before it waits for the go file, so the run
  // stays open while the frames are counted.
  ASSERT_TRUE(WaitText(kMain, "Removing VantleAgent support files..."));
  // The spinner draws at most 40 frames a second.
  const auto before = Frames();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto spun = Frames() - before;
  EXPECT_GT(spun, 5u);
  // Two seconds at 40 frames make 80, with 2 more allowed for the edges of the interval. The lower
  // bound shows that the spinner moves at all.
  EXPECT_LE(spun, 82u);
  Shot("progress-window", progress);
  Go();
  ASSERT_TRUE(WaitText(kMain, "Completed"));
  EXPECT_TRUE(Item(kMain, "Uninstall VantleAgent complete."));
  // Close stays off until the result is marked as reviewed, so the box has to be clicked before
  // Close can work.
  EXPECT_TRUE(WaitEnabled(kMain, "Close", false));
  Click(kMain, "I reviewed the result.");
  ASSERT_TRUE(WaitEnabled(kMain, "Close", true));
  Click(kMain, "Close");
  auto offer = x_->WaitWindow("Remove Uninstaller");
  ASSERT_TRUE(offer);
  ExpectCentred(*offer, 520, 180);
  ASSERT_TRUE(WaitText("Remove Uninstaller", "No"));
  Shot("self-removal-offer", offer);
  Click("Remove Uninstaller", "No");
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(ReadFile(platform::UninstallerProgram()), "planted");
}

TEST_F(Gui, YesFromTheInstalledPlaceRemovesIt) {
  if (::geteuid() != 0) GTEST_FAIL() << "the installed uninstaller is root's: run as root";
  // Must come before the path is asked for, since UninstallerProgram() is to point into this root.
  platform::testing::TempRoot root;
  const std::string installed = platform::UninstallerProgram();
  fs::create_directories(fs::path(installed).parent_path());
  // The program has to run from the installed path itself: the same answer given from another path
  // ends in an error, as the next test shows.
  fs::copy_file(UNINSTALL_UI_TEST, installed);
  // The real script as root against the root's empty installation, where it can stop
  // and remove only what is the namespaces' own.
  Start("/bin/bash", installed, "", true);
  // Here bash runs the script the program hands it, so the run ends without a go file.
  ASSERT_TRUE(StartRun());
  ASSERT_TRUE(WaitText(kMain, "Completed"));
  EXPECT_TRUE(Item(kMain, "Uninstall VantleAgent complete."));
  Click(kMain, "I reviewed the result.");
  ASSERT_TRUE(WaitEnabled(kMain, "Close", true));
  Click(kMain, "Close");
  Click("Remove Uninstaller", "Yes");
  // Waiting for the exit first makes sure that the removal is over before the path is checked.
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_FALSE(fs::exists(installed));
}

TEST_F(Gui, YesFromAnotherPlaceShowsTheError) {
  Start(Fake(0));
  ASSERT_TRUE(StartRun());
  Go();
  ASSERT_TRUE(WaitText(kMain, "Completed"));
  Click(kMain, "I reviewed the result.");
  ASSERT_TRUE(WaitEnabled(kMain, "Close", true));
  Click(kMain, "Close");
  Click("Remove Uninstaller", "Yes");
  ASSERT_TRUE(x_->WaitWindow("Uninstall Error"));
  // Yes is refused because the program was started from the build's path and not from the
  // installed one.
  EXPECT_TRUE(WaitText("Uninstall Error", std::string(kNotInstalledText)));
  Click("Uninstall Error", "Close");
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(Gui, AFailedRunBringsTheMainWindowBack) {
  Start(Fake(126));
  ASSERT_TRUE(StartRun());
  Go();
  ASSERT_TRUE(WaitText(kMain, "Failed"));
  // The fake command writes its completion status even when it exits with 126, so this shows that
  // the exit status decides the result and not the last status text.
  EXPECT_TRUE(Item(kMain, "Uninstall failed: exit status 126"));
  Click(kMain, "I reviewed the result.");
  ASSERT_TRUE(WaitEnabled(kMain, "Close", true));
  Click(kMain, "Close");
  // The main window again, its controls enabled; no offer.
  ASSERT_TRUE(WaitText(kMain, "Quit"));
  EXPECT_TRUE(WaitEnabled(kMain, "Quit", true));
  EXPECT_FALSE(x_->FindWindow("Remove Uninstaller"));
}

TEST_F(Gui, ClosingTheWindowsDuringARunEndsTheProgramOnceTheRunEnds) {
  Start(Fake(0));
  auto progress = StartRun();
  ASSERT_TRUE(progress);
  ASSERT_TRUE(WaitText(kMain, "Removing VantleAgent support files..."));
  // Closed by id, because the title is shared with the main window.
  x_->RequestClose(progress->id);
  // The main window comes back, its controls off while the run goes on.
  std::optional<XWindowInfo> main;
  ASSERT_TRUE(util::testutil::Eventually([&] {
    main = x_->FindWindow(kMain);
    return main && main->width == 760;
  }, std::chrono::milliseconds(20)));
  ASSERT_TRUE(WaitEnabled(kMain, "Quit", false));
  // Quit is disabled during the run, so the window is closed through the window system instead.
  x_->RequestClose(main->id);
  // The fake command still waits for its go file, so at this point the program has no window but
  // its run is unfinished.
  ASSERT_TRUE(x_->WaitGone(kMain));
  // The run's end is still handled, with the windows and GLFW gone.
  Go();
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(ReadFile(dir_.path() + "/app.log").find("GLFW error"), std::string::npos)
      << ReadFile(dir_.path() + "/app.log");
}

TEST_F(Gui, AnUnwritableTemporaryDirectoryShowsTheWriteError) {
  // The directory is not created, so the program cannot make its run directory in it.
  Start(Fake(0), UNINSTALL_UI_TEST, dir_.path() + "/missing");
  Click(kMain, "I understand this will remove VantleAgent from this computer.");
  ASSERT_TRUE(WaitEnabled(kMain, "Uninstall", true));
  Click(kMain, "Uninstall");
  Click("Confirm Uninstall", "Yes");
  ASSERT_TRUE(x_->WaitWindow("Uninstall Error"));
  // The X's remain in the message because the template is filled in only when the directory is
  // made.
  EXPECT_TRUE(WaitText("Uninstall Error", "mkdir " + dir_.path() +
                                              "/missing/vantle-agent-uninstall.XXXXXX: no such file or directory"));
}

}  // namespace
}  // namespace vantle::uninstall
