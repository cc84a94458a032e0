// The widgets drawn in the gallery program under Xvfb, checked by their pixels and by
// the program's counters. The gallery's clock moves only when the test says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_root.h"
#include "platform/testing/x11/x_harness.h"
#include "platform/testing/x11/x_test.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui {
namespace {

using platform::testing::Rgb;
using util::testutil::Eventually;
using namespace std::chrono_literals;

constexpr const char* kTitle = "VantleGallery";
constexpr Rgb kGround{36, 36, 36};

bool Near(Rgb a, Rgb b, int tolerance = 3) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string Show(Rgb c) { return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")"; }

class Gallery : public platform::testing::XServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenSession());
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Everything the child needs is made before the fork.
    std::vector<std::string> env = {"DISPLAY=" + server->display(), "HOME=" + dir_.path(),
                                    "XDG_STATE_HOME=" + dir_.path(), "XDG_RUNTIME_DIR=" + dir_.path()};
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("RealClock") !=
        std::string::npos) {
      env.push_back("VANTLE_GALLERY_REAL_CLOCK=1");
    }
    std::vector<char*> e;
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    char* argv[] = {const_cast<char*>(GALLERY), nullptr};
    const std::string log = dir_.path() + "/gallery.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::execve(GALLERY, argv, e.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    auto w = x_->WaitWindow(kTitle);
    ASSERT_TRUE(w) << "the gallery window did not appear";
    win_ = *w;
    ASSERT_TRUE(Ask("sync").count("ok")) << "the gallery does not answer";
  }

  void TearDown() override {
    if (toChild_ >= 0) ::close(toChild_);
    if (pid_ > 0) {
      int status = 0;
      // End of input ends it; a hung one is killed.
      if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20ms)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ADD_FAILURE() << "the gallery did not end at the end of its input";
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
    }
    if (fromChild_ >= 0) ::close(fromChild_);
  }

  // Sends one line and returns the answer's fields ("ok" plus key=value), empty on timeout.
  std::map<std::string, std::string> Ask(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    const auto deadline = util::testutil::Soon();
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::istringstream words(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        std::map<std::string, std::string> fields;
        for (std::string w; words >> w;) {
          const auto eq = w.find('=');
          fields[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
        }
        return fields;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[512];
      const ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Asks until the answer has `key` = `value`.
  bool AnswerBecomes(const std::string& key, const std::string& value) {
    return Eventually([&] { return Ask("sync")[key] == value; }, 10ms);
  }

  Rgb Pixel(int x, int y) { return x_->Pixel(win_.x + x, win_.y + y); }
  bool PixelBecomes(int x, int y, Rgb want, int tolerance = 3) {
    return Eventually([&] { return Near(Pixel(x, y), want, tolerance); }, 10ms);
  }
  void MoveTo(int x, int y) { x_->MoveTo(win_.x + x, win_.y + y); }
  void Click(int x, int y) { x_->Click(win_.x + x, win_.y + y); }
  // A spot of the window with no widget.
  void MoveAway() { MoveTo(650, 480); }

  platform::testing::TempDir dir_{"vantle-gallery"};
  platform::testing::XWindowInfo win_;
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buffer_;
};

TEST_F(Gallery, SwitchTracksAndTheStatusDotHaveTheirColours) {
  EXPECT_EQ(win_.width, 700);
  EXPECT_EQ(win_.height, 520);
  // The track beside the thumb: right of it when on, left when off.
  EXPECT_TRUE(PixelBecomes(28, 35, Rgb{52, 199, 89}, 1)) << Show(Pixel(28, 35));
  EXPECT_TRUE(PixelBecomes(134, 35, Rgb{200, 200, 200}, 1)) << Show(Pixel(134, 35));
  EXPECT_TRUE(PixelBecomes(214, 35, Rgb{220, 220, 220}, 1)) << Show(Pixel(214, 35));
  // The indicator with empty prefix and suffix: its dot at x 4 of the widget (20, 200),
  // 12 across, centred in its 30 rows.
  EXPECT_TRUE(PixelBecomes(30, 215, Rgb{38, 162, 105}, 2)) << Show(Pixel(30, 215));
  EXPECT_TRUE(Near(Pixel(22, 215), kGround)) << "nothing left of the dot: " << Show(Pixel(22, 215));

  // A tap turns the switch off: its track goes grey where the thumb was not.
  Click(30, 35);
  EXPECT_TRUE(AnswerBecomes("switch", "0"));
  EXPECT_TRUE(PixelBecomes(54, 35, Rgb{200, 200, 200}, 1)) << Show(Pixel(54, 35));
  // A tap on the disabled one changes nothing.
  Click(190, 35);
  MoveAway();
  Ask("sync");
  EXPECT_TRUE(Near(Pixel(214, 35), Rgb{220, 220, 220}, 1)) << Show(Pixel(214, 35));
}

TEST_F(Gallery, TooltipShowsAfter400msOfHoverAndHidesOnLeaving) {
  const int tipX = 120, tipY = 91;  // the tooltip's lower margin, above the button at (100, 100)
  const Rgb tooltip{49, 49, 49};    // (50, 50, 50, 230) over the ground
  const Rgb glow{88, 158, 248};     // (60, 130, 220, 60) premultiplied, added over the ground
  MoveTo(120, 120);
  ASSERT_TRUE(AnswerBecomes("hovered", "1"));
  EXPECT_TRUE(PixelBecomes(103, 120, glow)) << "glow " << Show(Pixel(103, 120));
  auto a = Ask("advance 399");
  EXPECT_EQ(a["tooltip"], "0");
  EXPECT_TRUE(Near(Pixel(tipX, tipY), kGround)) << Show(Pixel(tipX, tipY));
  a = Ask("advance 1");
  EXPECT_EQ(a["tooltip"], "1");
  EXPECT_TRUE(PixelBecomes(tipX, tipY, tooltip, 2)) << Show(Pixel(tipX, tipY));

  // Leaving hides it at once (the clock has not moved) and the glow goes.
  MoveAway();
  ASSERT_TRUE(AnswerBecomes("hovered", "0"));
  EXPECT_EQ(Ask("sync")["tooltip"], "0");
  EXPECT_EQ(Ask("sync")["clock"], "400");
  EXPECT_TRUE(PixelBecomes(tipX, tipY, kGround)) << Show(Pixel(tipX, tipY));
  EXPECT_TRUE(PixelBecomes(103, 120, kGround)) << Show(Pixel(103, 120));

  // Leaving and coming back before it showed starts the 400 ms again.
  MoveTo(120, 120);
  ASSERT_TRUE(AnswerBecomes("hovered", "1"));
  Ask("advance 300");
  MoveAway();
  ASSERT_TRUE(AnswerBecomes("hovered", "0"));
  MoveTo(120, 120);
  ASSERT_TRUE(AnswerBecomes("hovered", "1"));
  EXPECT_EQ(Ask("advance 300")["tooltip"], "0");
  EXPECT_TRUE(Near(Pixel(tipX, tipY), kGround)) << Show(Pixel(tipX, tipY));
  EXPECT_EQ(Ask("advance 100")["tooltip"], "1");
  EXPECT_TRUE(PixelBecomes(tipX, tipY, tooltip, 2)) << Show(Pixel(tipX, tipY));
  MoveAway();
  ASSERT_TRUE(AnswerBecomes("hovered", "0"));

  // A blank tooltip never shows, however long the hover.
  MoveTo(220, 120);
  ASSERT_TRUE(PixelBecomes(203, 120, glow)) << "hovering the blank one: " << Show(Pixel(203, 120));
  Ask("advance 2000");
  Ask("sync");
  EXPECT_TRUE(Near(Pixel(220, tipY), kGround)) << Show(Pixel(220, tipY));
  MoveAway();
}

TEST_F(Gallery, BlockingOverlayTakesTheClick) {
  // Clicks one after the other: each tap is read from its own press and release.
  Click(320, 120);  // the button under the overlay
  Click(420, 120);  // the same kind of button, uncovered
  Click(30, 327);   // the clickable label
  MoveAway();
  ASSERT_TRUE(AnswerBecomes("open", "1"));
  const auto a = Ask("sync");
  EXPECT_EQ(a.at("blocked"), "0");
  EXPECT_EQ(a.at("label"), "1");
}

TEST_F(Gallery, OnTheRealClockAPendingTooltipWakesTheIdleWindow) {
  MoveTo(120, 120);
  ASSERT_TRUE(AnswerBecomes("hovered", "1"));
  // Nothing more is sent: only the frame timed for the tooltip can show it.
  EXPECT_TRUE(PixelBecomes(120, 91, Rgb{49, 49, 49}, 2)) << Show(Pixel(120, 91));
  EXPECT_EQ(Ask("sync")["tooltip"], "1");
  MoveAway();
  ASSERT_TRUE(AnswerBecomes("hovered", "0"));
}

}  // namespace
}  // namespace vantle::gui
