#include "cmd/macOS-uninstall/uninstall_flow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cmd/macOS-uninstall/privileged_run.h"
#include "platform/testing/temp_root.h"
#include "util/testing/files.h"
#include "util/testing/test_deadline.h"

namespace vantle::uninstall::ui {
namespace {

using C = Control;

struct Step {
  std::string window;  // by title
  std::optional<C> control;  // none: the window's own close control
};

struct Expect {
  std::vector<std::string> titles;  // open windows, in order
  bool uninstallEnabled = false;
  bool confirmOn = false;
  bool cleanupOn = true;
  bool ended = false;
};

void Apply(Flow& flow, const Step& s) {
  Window* w = flow.FindByTitle(s.window);
  ASSERT_NE(w, nullptr) << s.window;
  if (s.control) {
    flow.Handle(w->id, *s.control);
  } else {
    flow.CloseRequest(w->id);
  }
}

std::vector<std::string> Titles(const Flow& flow) {
  std::vector<std::string> t;
  for (const auto& w : flow.Windows()) t.push_back(w->title);
  return t;
}

TEST(Flow, EventSequencesWithoutARun) {
  const std::string M = "Uninstall VantleAgent";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Expect want;
  };
  const Case cases[] = {
      {"at start", {}, {{M}, false, false, true, false}},
      {"check on", {{M, C::ConfirmCheck}}, {{M}, true, true, true, false}},
      {"check on and off", {{M, C::ConfirmCheck}, {M, C::ConfirmCheck}}, {{M}, false, false, true, false}},
      {"data check off", {{M, C::CleanupCheck}}, {{M}, false, false, false, false}},
      {"uninstall unconfirmed", {{M, C::Uninstall}}, {{M, "Confirmation Required"}, false, false, true, false}},
      {"uninstall confirmed", {{M, C::ConfirmCheck}, {M, C::Uninstall}},
       {{M, "Confirm Uninstall"}, true, true, true, false}},
      {"no", {{M, C::ConfirmCheck}, {M, C::Uninstall}, {"Confirm Uninstall", C::No}},
       {{M}, true, true, true, false}},
      {"confirmation closed by its control",
       {{M, C::ConfirmCheck}, {M, C::Uninstall}, {"Confirm Uninstall", std::nullopt}},
       {{M}, true, true, true, false}},
      {"message closed", {{M, C::Uninstall}, {"Confirmation Required", C::Close}},
       {{M}, false, false, true, true}},
      {"message closed by its control", {{M, C::Uninstall}, {"Confirmation Required", std::nullopt}},
       {{M}, false, false, true, true}},
      {"quit", {{M, C::Quit}}, {{M}, false, false, true, true}},
      {"main closed", {{M, std::nullopt}}, {{M}, false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    flow.Start();
    for (const auto& s : c.steps) Apply(flow, s);
    EXPECT_EQ(Titles(flow), c.want.titles);
    const Window* m = flow.FindByTitle(M);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->width, 760);
    EXPECT_EQ(m->height, 360);
    EXPECT_EQ(m->uninstall.enabled, c.want.uninstallEnabled);
    EXPECT_EQ(m->confirm.on, c.want.confirmOn);
    EXPECT_EQ(m->cleanup.on, c.want.cleanupOn);
    EXPECT_EQ(flow.Ended(), c.want.ended);
  }
}

// A run against a stand-in privileged command in a temporary directory of the test's.
class FlowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Writes one status, waits for `go` to appear beside it, then exits with `code`.
  std::string Fake(int code) {
    const std::string path = dir_.path() + "/fake" + std::to_string(code);
    util::testutil::WriteFile(path,
        "#!/bin/bash\ns=\"${1%/*}/vantle-agent-uninstall-status.txt\"\n"
        "cp \"$1\" '" + dir_.path() + "/script'\n"
        "printf 'Step one\\n' > \"$s\"\n"
        "for _ in $(seq 200); do [ -e '" + dir_.path() + "/go' ] && break; sleep 0.05; done\n"
        "printf 'Uninstall VantleAgent complete.\\n' > \"$s\"\nexit " + std::to_string(code) + "\n",
        0755);
    return path;
  }
  void Go() { util::testutil::WriteFile(dir_.path() + "/go", ""); }

  // Runs the UI thread's jobs until `pred` holds.
  template <class P>
  bool Pump(Flow& flow, P pred) {
    return util::testutil::Eventually([&] {
      flow.RunJobs();
      return pred();
    });
  }

  void StartRun(Flow& flow) {
    if (flow.Windows().empty()) flow.Start();
    Window* m = flow.Windows().front().get();
    flow.Handle(m->id, C::ConfirmCheck);
    flow.Handle(m->id, C::Uninstall);
    flow.Handle(flow.FindByTitle("Confirm Uninstall")->id, C::Yes);
  }

  Window* Progress(Flow& flow, std::size_t nth = 0) {
    std::size_t n = 0;
    for (const auto& w : flow.Windows()) {
      if (w->kind == Kind::Progress && n++ == nth) return w.get();
    }
    return nullptr;
  }

  platform::testing::TempDir tmp_{"vantle-flow-tmp"};
  platform::testing::TempDir dir_{"vantle-flow"};
  std::optional<std::string> oldTmp_;
};

TEST_F(FlowRun, ASuccessfulRunThenTheOffer) {
  Flow flow({Fake(0)});
  StartRun(flow);
  ASSERT_TRUE(Pump(flow, [&] { return Progress(flow) && Progress(flow)->status == "Step one"; }));
  Window* p = Progress(flow);
  Window* m = flow.Windows().front().get();
  EXPECT_EQ(p->width, 680);
  EXPECT_EQ(p->height, 280);
  EXPECT_TRUE(p->spinner);
  EXPECT_FALSE(m->visible);
  EXPECT_FALSE(m->cleanup.enabled);
  EXPECT_FALSE(m->quit.enabled);
  // The review check works during the run; Finish turns it off again.
  flow.Handle(p->id, C::ReviewCheck);
  EXPECT_TRUE(p->close.enabled);
  Go();
  ASSERT_TRUE(Pump(flow, [&] { return !p->spinner; }));
  EXPECT_EQ(p->status, "Completed");
  EXPECT_EQ(p->result, "Uninstall VantleAgent complete.");
  EXPECT_FALSE(p->review.on);
  EXPECT_FALSE(p->close.enabled);
  EXPECT_FALSE(m->visible);
  EXPECT_TRUE(m->uninstall.enabled);
  EXPECT_NE(util::testutil::ReadFile(dir_.path() + "/script").find("Removing VantleAgent support files"),
            std::string::npos);

  flow.Handle(p->id, C::ReviewCheck);
  flow.Handle(p->id, C::Close);
  EXPECT_EQ(Titles(flow), (std::vector<std::string>{"Uninstall VantleAgent", "Remove Uninstaller"}));
  Window* offer = flow.FindByTitle("Remove Uninstaller");
  EXPECT_EQ(offer->width, 520);
  EXPECT_EQ(offer->height, 180);
  // The test program is not the installed uninstaller.
  flow.Handle(offer->id, C::Yes);
  ASSERT_TRUE(Pump(flow, [&] { return flow.FindByTitle("Uninstall Error") != nullptr; }));
  EXPECT_EQ(flow.FindByTitle("Uninstall Error")->message, kNotInstalledText);
  EXPECT_EQ(flow.FindByTitle("Remove Uninstaller"), nullptr);
  EXPECT_FALSE(flow.Ended());
  flow.CloseRequest(flow.FindByTitle("Uninstall Error")->id);
  EXPECT_TRUE(flow.Ended());
}

TEST_F(FlowRun, AFailedRunOffersNothingAndBringsTheMainWindowBack) {
  Flow flow({Fake(126)});
  flow.Start();
  flow.Handle(flow.Windows().front()->id, C::CleanupCheck);  // keep the data
  StartRun(flow);
  Go();
  ASSERT_TRUE(Pump(flow, [&] { return Progress(flow) && !Progress(flow)->spinner; }));
  Window* p = Progress(flow);
  EXPECT_EQ(p->status, "Failed");
  EXPECT_EQ(p->result, "Uninstall failed: exit status 126");
  EXPECT_EQ(util::testutil::ReadFile(dir_.path() + "/script").find("Removing VantleAgent support files"),
            std::string::npos);
  flow.Handle(p->id, C::ReviewCheck);
  flow.Handle(p->id, C::Close);
  EXPECT_EQ(Titles(flow), (std::vector<std::string>{"Uninstall VantleAgent"}));
  Window* m = flow.Windows().front().get();
  EXPECT_TRUE(m->visible);
  EXPECT_TRUE(m->uninstall.enabled && m->quit.enabled && m->confirm.enabled && m->cleanup.enabled);
}

TEST_F(FlowRun, TheProgressWindowsOwnCloseOffersNothing) {
  Flow flow({Fake(0)});
  StartRun(flow);
  Go();
  ASSERT_TRUE(Pump(flow, [&] { return Progress(flow) && !Progress(flow)->spinner; }));
  flow.CloseRequest(Progress(flow)->id);
  EXPECT_EQ(Titles(flow), (std::vector<std::string>{"Uninstall VantleAgent"}));
  EXPECT_FALSE(flow.Ended());
}

TEST_F(FlowRun, AFailedScriptWriteThenASecondRun) {
  Flow flow({Fake(0)});
  ::setenv("TMPDIR", (tmp_.path() + "/missing").c_str(), 1);
  StartRun(flow);
  ASSERT_TRUE(Pump(flow, [&] { return flow.FindByTitle("Uninstall Error") != nullptr; }));
  Window* first = Progress(flow);
  ASSERT_NE(first, nullptr);
  const std::string error = "mkdir " + tmp_.path() + "/missing/vantle-agent-uninstall.XXXXXX: no such file or directory";
  EXPECT_EQ(flow.FindByTitle("Uninstall Error")->message, error);
  EXPECT_EQ(first->status, "Failed");
  EXPECT_EQ(first->result, error);
  Window* m = flow.Windows().front().get();
  EXPECT_TRUE(m->visible);
  EXPECT_TRUE(m->uninstall.enabled);

  ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  flow.Handle(m->id, C::Uninstall);
  flow.Handle(flow.FindByTitle("Confirm Uninstall")->id, C::Yes);
  Go();
  ASSERT_TRUE(Pump(flow, [&] { return Progress(flow, 1) && !Progress(flow, 1)->spinner; }));
  EXPECT_EQ(Progress(flow, 1)->status, "Completed");
  EXPECT_EQ(Progress(flow, 0)->status, "Failed");
  EXPECT_EQ(Progress(flow, 0)->result, error);
}

}  // namespace
}  // namespace vantle::uninstall::ui
