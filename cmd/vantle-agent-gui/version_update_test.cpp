// The version update without a window: the readers and the progress face, and the offer,
// the prompt and the installation task against a stand-in daemon on a manual clock,
// with a view that records every change in order.
#include "cmd/vantle-agent-gui/version_update.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "platform/testing/temp_root.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui {
namespace {

using testing::StandInDaemon;
using Reply = StandInDaemon::Reply;
using util::testutil::Eventually;
using namespace std::chrono_literals;

const std::string kInstall(kUpdateInstallPath);
const std::string kProgress(kUpdateProgressPath);

TEST(VersionUpdateText, ProgressFace) {
  // The last row, the lowest int64, shows that the percent is clamped before any arithmetic. At 0
  // and below the text loses its "(n%)" part.
  const struct {
    std::int64_t percent;
    double fraction;
    const char* text;
  } rows[] = {{50, 0.5, "Downloading (50%)"}, {150, 1.0, "Downloading (100%)"}, {100, 1.0, "Downloading (100%)"},
              {1, 0.01, "Downloading (1%)"},  {0, 0.0, "Downloading"},         {-5, 0.0, "Downloading"},
              {std::numeric_limits<std::int64_t>::min(), 0.0, "Downloading"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.percent);
    const auto f = VersionUpdateProgressFace("Downloading", r.percent);
    EXPECT_DOUBLE_EQ(f.fraction, r.fraction);
    EXPECT_EQ(f.text, r.text);
  }
  EXPECT_EQ(UpdatePromptText("1.2.0", "1.1.10"),
            "A new version (1.2.0) is available.\nCurrent version: 1.1.10\n\nWould you like to install it now?");
}

TEST(VersionUpdateText, Readers) {
  // A null `error` must read as empty and the unknown key `x` must be ignored, whatever its type.
  auto p = ParseVersionUpdateProgress(R"({"status":"downloading","percent":42,"message":"m","error":null,"x":[1]})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->status, "downloading");
  EXPECT_EQ(p->percent, 42);
  EXPECT_EQ(p->message, "m");
  EXPECT_EQ(p->error, "");
  // This is the largest uint64, twice the int64 range; the reader has to cap it rather than turn
  // it into -1.
  EXPECT_EQ(ParseVersionUpdateProgress(R"({"percent":18446744073709551615})")->percent,
            std::numeric_limits<std::int64_t>::max());
  // In turn: no JSON at all, JSON that is not an object, a number in quotes, a fraction, and a
  // number where text belongs.
  for (const char* bad : {"", "[]", R"({"percent":"5"})", R"({"percent":5.5})", R"({"status":1})"}) {
    EXPECT_FALSE(ParseVersionUpdateProgress(bad).ok()) << bad;
  }
  auto s = ParseVersionUpdateStart(R"({"status":true,"message":"started"})");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->status);
  EXPECT_EQ(s->message, "started");
  // An empty object is a valid answer that reads as a refusal, not a parse error.
  EXPECT_FALSE(ParseVersionUpdateStart("{}")->status);
  for (const char* bad : {"x", "1", R"({"status":"true"})", R"({"message":2})"}) {
    EXPECT_FALSE(ParseVersionUpdateStart(bad).ok()) << bad;
  }
}

// The view: posted jobs run at once on the posting thread, and each change is recorded.
class Recorder {
 public:
  // One object plays the window, the bar and the label, so whatever the model does to any of them
  // lands in one ordered event list.
  struct Window : UpdateWindow, UpdateProgressBar, UpdateProgressLabel {
    Recorder* r = nullptr;
    std::string name;
    std::function<void(UpdateWindow*)> closed;
    std::atomic<bool> open{true};
    void Raise() override { r->Add("raise " + name); }
    void Close() override {
      // The exchange lets only the first close through, which keeps the view's rule that `closed`
      // runs once.
      if (!open.exchange(false)) return;
      r->Add("close " + name);
      // Runs the model's handler on the closing thread, and that handler locks the model's mutex.
      // A model that closed a window while holding the mutex would lock it twice.
      closed(this);
    }
    void SetValue(double f) override { r->Add(fmt::format("bar {}", f)); }
    void SetText(const std::string& t) override { r->Add("label " + t); }
  };

  VersionUpdateView View() {
    VersionUpdateView v;
    // Running jobs in place makes the order of events predictable. It also means that a model
    // posting with its mutex held would lock it again inside the job.
    v.post = [](std::function<void()> job) { job(); };
    v.setItem = [this](const std::string& label, bool enabled, bool icon) {
      // Gives lines such as "item Version Update (1.2.0) enabled icon"; the last word appears only
      // when the icon is to be set again.
      Add(fmt::format("item {} {}{}", label, enabled ? "enabled" : "disabled", icon ? " icon" : ""));
    };
    v.openPrompt = [this](const std::string& text, std::function<void()> update, std::function<void(UpdateWindow*)> closed) {
      auto w = std::make_shared<Window>();
      w->r = this, w->name = "prompt", w->closed = std::move(closed);
      // `Add` takes `mu_` itself, so the event is recorded before the lock below.
      Add("prompt " + text);
      std::lock_guard lock(mu_);
      prompt_ = w;
      update_ = std::move(update);
      return w;
    };
    v.openProgress = [this](const std::string& label, std::function<void(UpdateWindow*)> closed) {
      auto w = std::make_shared<Window>();
      w->r = this, w->name = "progress", w->closed = std::move(closed);
      Add("progress " + label);
      std::lock_guard lock(mu_);
      progress_ = w;
      // Three pointers to the same object, each converted to the interface the model expects.
      return UpdateProgressParts{w, w, w};
    };
    v.showError = [this](const std::string& text) { Add("error " + text); };
    return v;
  }

  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Empties the list, so the next expectation sees only what happened since; `Events` copies and
    // leaves it as it is.
    return std::exchange(events_, {});
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Saw(const std::string& e) {
    auto all = Events();
    return std::find(all.begin(), all.end(), e) != all.end();
  }
  std::shared_ptr<Window> Prompt() {
    std::lock_guard lock(mu_);
    return prompt_;
  }
  std::shared_ptr<Window> Progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  // The prompt's Update button: it closes the prompt, then starts.
  void TapUpdate() {
    // Closed first, as the view promises, so the model has already forgotten the prompt when the
    // update starts. `mu_` is not held here because the start records events of its own.
    Prompt()->Close();
    update_();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::shared_ptr<Window> prompt_, progress_;
  std::function<void()> update_;
};

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    ::setenv("XDG_STATE_HOME", (root_.path() + "/state").c_str(), 1);
    DaemonLink::Options lo;
    // Records each delay between attempts instead of waiting, so retries cost no real time and a
    // test can check their lengths.
    lo.sleep = [this](util::Duration d) {
      std::lock_guard lock(mu_);
      linkSleeps_.push_back(d);
    };
    link_ = std::make_unique<DaemonLink>(std::move(lo));
    update_ = std::make_unique<VersionUpdate>(*link_, timers_, rec_.View());
  }
  ~UpdateTest() override {
    // Waits for the installation task while the link, the timers, the recorder and the environment
    // variable are all still in place.
    update_.reset();
    ::unsetenv("XDG_STATE_HOME");
  }

  // Moves the manual clock once the installation task waits on it.
  void AdvanceWhenWaiting(util::Duration d) {
    // An armed timer shows that the task has already fixed its deadline. If the clock moved
    // earlier, the deadline would be computed from the later time and this step would not reach
    // it.
    ASSERT_TRUE(Eventually([&] { return timers_.ArmedCount() >= 1; }));
    clock_.Advance(d);
  }
  // Offers 1.2.0 and starts its installation.
  void Install() {
    update_->SetTrayUpdateAvailable("1.2.0");
    update_->StartVersionUpdate();
  }
  // The installation's end, moving the clock a poll at a time.
  bool WaitEnd(util::Duration step = 1s) {
    // The condition has a side effect: each try moves the clock one step if the task is waiting.
    // True means only that the flag is down; the closing events may still be on their way.
    return Eventually([&] {
      if (!update_->InProgress()) return true;
      if (timers_.ArmedCount() >= 1) clock_.Advance(step);
      return !update_->InProgress();
    });
  }

  platform::testing::TempRoot root_;
  StandInDaemon daemon_;
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  std::mutex mu_;
  std::vector<util::Duration> linkSleeps_;
  std::unique_ptr<DaemonLink> link_;
  Recorder rec_;
  // Declared last, so it is destroyed before the link, timers and recorder it refers to.
  std::unique_ptr<VersionUpdate> update_;
};

TEST_F(UpdateTest, AnAnnouncementOffersTheVersionAndASecondRaisesTheOpenPrompt) {
  update_->SetTrayUpdateAvailable("1.2.0");
  update_->ShowUpdatePrompt("1.2.0", "1.1.10");
  update_->SetTrayUpdateAvailable("1.3.0");
  // The open prompt keeps its 1.2.0 text and is only raised, while the offer itself moves on to
  // 1.3.0.
  update_->ShowUpdatePrompt("1.3.0", "1.1.10");
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"item Version Update (1.2.0) enabled icon",
                                                   "prompt " + UpdatePromptText("1.2.0", "1.1.10"),
                                                   "item Version Update (1.3.0) enabled icon", "raise prompt"}));
  EXPECT_EQ(update_->CurrentUpdateVersion(), "1.3.0");
  // Closed by its own control: the next announcement builds a new one.
  rec_.Prompt()->Close();
  update_->ShowUpdatePrompt("1.3.0", "1.1.10");
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"close prompt", "prompt " + UpdatePromptText("1.3.0", "1.1.10")}));
}

// With no stored version the start returns before it sets the flag, posts a job or sends a
// request.
TEST_F(UpdateTest, NothingOfferedStartsNothing) {
  update_->StartVersionUpdate();
  EXPECT_FALSE(update_->InProgress());
  EXPECT_TRUE(rec_.Events().empty());
  EXPECT_EQ(daemon_.Count(kInstall), 0);
}

TEST_F(UpdateTest, AnInstallationFollowsTheProgressToItsEnd) {
  daemon_.Script(kInstall, {Reply{200, R"({"status":true,"message":"started"})"}});
  // The replies cover a plain percent, one above 100, one below 0, one without a message and the
  // end.
  daemon_.Script(kProgress, {Reply{200, R"({"status":"downloading","percent":50,"message":"Downloading"})"},
                             Reply{200, R"({"status":"downloading","percent":150,"message":"Downloading"})"},
                             Reply{200, R"({"status":"installing","percent":-5,"message":"Installing"})"},
                             Reply{200, R"({"status":"installing","percent":0})"},
                             Reply{200, R"({"status":"done","percent":100,"message":"Done"})"}});
  update_->SetTrayUpdateAvailable("1.2.0");
  update_->ShowUpdatePrompt("1.2.0", "1.1.10");
  rec_.Take();
  rec_.TapUpdate();
  ASSERT_TRUE(Eventually([&] { return rec_.Saw("label Downloading (50%)"); }));
  // Chosen again meanwhile: only the progress window comes forward.
  update_->StartVersionUpdate();
  // The first poll happens without a wait, so four steps of a second fetch the remaining four
  // replies.
  for (int i = 0; i < 4; ++i) AdvanceWhenWaiting(1s);
  ASSERT_TRUE(Eventually([&] { return rec_.Saw("label Done (100%)"); }));
  // One millisecond short of the 750 ms for which the finished state stays on screen.
  AdvanceWhenWaiting(749ms);
  EXPECT_TRUE(update_->InProgress()) << "750 ms after done";
  // The same wait is still armed, so the clock can move at once.
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return !update_->InProgress(); }));
  // The flag falls before the window is closed and the item reset, so the test waits for the full
  // count before it compares.
  ASSERT_TRUE(Eventually([&] { return rec_.Events().size() == 16; })) << ::testing::PrintToString(rec_.Events());
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{
                             "close prompt",
                             "item Version Update disabled",
                             "progress Preparing update to v1.2.0...",
                             "bar 0.5",
                             "label Downloading (50%)",
                             "raise progress",
                             "bar 1",
                             "label Downloading (100%)",
                             "bar 0",
                             "label Installing",
                             "bar 0",
                             "label Updating to v1.2.0...",
                             "bar 1",
                             "label Done (100%)",
                             "close progress",
                             "item Version Update disabled",
                         }));
  // Success withdraws the offer, which is why the last item event carries no version.
  EXPECT_EQ(update_->CurrentUpdateVersion(), "");
  EXPECT_EQ(daemon_.Count(kInstall), 1);
  for (const auto& r : daemon_.Requests()) {
    EXPECT_EQ(r.method, r.target == kInstall ? "POST" : "GET") << r.target;
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(UpdateTest, TheDaemonAwayShowsTheWaitAndTheProgressResumes) {
  daemon_.Script(kInstall, {Reply{200, R"({"status":true})"}});
  daemon_.Script(kProgress, {Reply{200, R"({"status":"downloading","percent":30,"message":"Downloading"})"}});
  Install();
  ASSERT_TRUE(Eventually([&] { return rec_.Saw("label Downloading (30%)"); }));
  // From here the requests meet a closed port, as when the daemon restarts during its own update.
  daemon_.WriteRuntimeCopy(testing::ClosedLoopbackPort());
  AdvanceWhenWaiting(1s);
  ASSERT_TRUE(Eventually([&] { return rec_.Saw(std::string("label ") + kUpdateReconnecting); }));
  // With the step above, 20 seconds pass while the daemon is away, which gives the upper bound of
  // 20 wait lines below.
  for (int i = 0; i < 19; ++i) AdvanceWhenWaiting(1s);
  daemon_.WriteRuntimeCopy(std::to_string(daemon_.port()));
  daemon_.Script(kProgress, {Reply{200, R"({"status":"downloading","percent":60,"message":"Downloading"})"}});
  AdvanceWhenWaiting(1s);
  ASSERT_TRUE(Eventually([&] { return rec_.Saw("label Downloading (60%)"); }));
  auto events = rec_.Events();
  const auto wait = std::find(events.begin(), events.end(), std::string("label ") + kUpdateReconnecting);
  ASSERT_NE(wait, events.begin());
  // The reconnect message is rendered with percent 0, so the bar falls from 0.3 to 0 just before
  // the label changes.
  EXPECT_EQ(*(wait - 1), "bar 0");
  EXPECT_TRUE(update_->InProgress());
  // A wait line for the polls that failed while the daemon was away: about one per
  // second held, fewer when a failing request is still out as the clock moves on.
  const auto waits = std::count(events.begin(), events.end(), std::string("label ") + kUpdateReconnecting);
  EXPECT_GE(waits, 10);
  EXPECT_LE(waits, 20);
}

TEST_F(UpdateTest, ClosingTheProgressWindowLeavesTheInstallationRunning) {
  daemon_.Script(kInstall, {Reply{200, R"({"status":true})"}});
  daemon_.Script(kProgress, {Reply{200, R"({"status":"downloading","percent":30})"}});
  Install();
  // The reply has no message, so the default text is built from the version and the percent is
  // added to it.
  ASSERT_TRUE(Eventually([&] { return rec_.Saw("label Updating to v1.2.0... (30%)"); }));
  // The close handler drops window, bar and label, so later polls record nothing and the event
  // list stays empty until the end.
  rec_.Progress()->Close();
  rec_.Take();
  update_->StartVersionUpdate();  // no window to bring back, no second installation
  daemon_.Script(kProgress, {Reply{200, R"({"status":"error","error":"disk full"})"}});
  ASSERT_TRUE(WaitEnd());
  // The error is posted after the installation reads as ended.
  ASSERT_TRUE(Eventually([&] { return rec_.Saw("error version update failed: disk full"); }));
  // There is no "close progress" line, since the model had no window left to close.
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"item Version Update (1.2.0) enabled icon",
                                                   "error version update failed: disk full"}));
  EXPECT_EQ(daemon_.Count(kInstall), 1);
}

TEST_F(UpdateTest, FailuresLeaveTheVersionOffered) {
  // The first row sends this with a newline at the end and expects it back without one, because
  // the body is trimmed before it joins the error text.
  const std::string busy = R"({"err_message":"update already in progress","status":false})";
  const struct {
    const char* name;
    std::vector<Reply> install, progress;
    std::string error;  // the start of the error text
    // The time-limit row moves in steps of ten minutes, so half an hour passes in a few polls.
    util::Duration step = 1s;
  } rows[] = {
      {"busy", {Reply{409, busy + "\n"}}, {}, "update start failed (HTTP 409): " + busy},
      {"refused", {Reply{200, R"({"status":false,"message":"no package for this machine"})"}}, {},
       "failed to start update: no package for this machine"},
      {"not JSON", {Reply{200, "<html>"}}, {}, "invalid update response: invalid JSON"},
      {"error without text", {Reply{200, R"({"status":true})"}}, {Reply{200, R"({"status":"error","error":"","message":""})"}},
       "version update failed: Updating to v1.2.0..."},
      {"no end", {Reply{200, R"({"status":true})"}}, {Reply{200, R"({"status":"installing","percent":10})"}},
       "version update timed out", 10min},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    daemon_.Script(kInstall, row.install);
    if (!row.progress.empty()) daemon_.Script(kProgress, row.progress);
    const auto started = clock_.Now();
    Install();
    ASSERT_TRUE(WaitEnd(row.step));
    // Both the new offer and the dialog come after the flag falls, so the end of the installation
    // alone is too early to read the events.
    ASSERT_TRUE(Eventually([&] { return rec_.Events().size() >= 2 && rec_.Events().back().starts_with("error "); }));
    auto events = rec_.Take();
    EXPECT_EQ(events.back(), "error " + row.error);
    // The item is enabled again before the dialog appears, so the user can retry as soon as the
    // error shows.
    EXPECT_EQ(events[events.size() - 2], "item Version Update (1.2.0) enabled icon");
    if (row.step == 10min) {
      // Polls run at 0, 10 and 20 minutes; at 30 the deadline test fails and the update times out.
      // The upper bound allows less than one further step.
      EXPECT_GE(clock_.Now() - started, 30min);
      EXPECT_LT(clock_.Now() - started, 40min);
    }
    EXPECT_EQ(update_->CurrentUpdateVersion(), "1.2.0");
  }
}

TEST_F(UpdateTest, ADaemonNotListeningIsAskedThreeTimes) {
  daemon_.WriteRuntimeCopy(testing::ClosedLoopbackPort());
  Install();
  ASSERT_TRUE(WaitEnd());
  ASSERT_TRUE(Eventually([&] { return !rec_.Events().empty() && rec_.Events().back().starts_with("error "); }));
  // Only the beginning is compared; what follows is the link's own account of the failed
  // connection.
  EXPECT_TRUE(rec_.Events().back().starts_with("error failed to start update: request failed after 3 attempts: "))
      << rec_.Events().back();
  std::lock_guard lock(mu_);
  // Three attempts have two pauses between them, each of the default `installDelay`, and none
  // after the last.
  EXPECT_EQ(linkSleeps_, (std::vector<util::Duration>{500ms, 500ms}));
}

}  // namespace
}  // namespace vantle::gui
