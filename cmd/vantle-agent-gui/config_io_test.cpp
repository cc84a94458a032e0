// The configuration load and save, the restart wait and the settings dialog's save task
// against a stand-in daemon on loopback, with the pauses recorded instead of slept.
#include "cmd/vantle-agent-gui/config_io.h"

#include <gtest/gtest.h>

#include "cmd/vantle-agent-gui/settings_flows.h"
#include "cmd/vantle-agent-gui/testing/stand_in_daemon.h"
#include "platform/testing/temp_root.h"
#include "util/testing/files.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui {
namespace {

using testing::ClosedLoopbackPort;
using testing::StandInDaemon;
using Reply = StandInDaemon::Reply;
using namespace std::chrono_literals;

constexpr const char* kToggle = "/api/v1/service/toggle";

// The baseline record of these tests. Its key is the mask, as a daemon with a stored key would
// show it, and enableIntranetMode stays false so that a test can flip it.
ConfigCopy Stored() {
  ConfigCopy c;
  c.provisionKey = kProvisionKeyMask;
  c.hostName = "lab-host";
  c.disableCheckUpdate = true;
  c.mgmtPortHttp = "8080";
  c.mgmtPortHttps = "8443";
  c.controlPlaneTunPort = "41641";
  c.dataPlaneTunPort = "41642";
  return c;
}

// Written out by hand rather than through ConfigInputBody, so the reader is not tested against the
// writer's own output. Values go in unescaped and must hold no quotes or backslashes. The extra
// `status` key shows that the reader ignores keys it does not know.
std::string Output(const ConfigCopy& c) {
  return fmt::format(R"({{"status":true,"provision_key":"{}","host_name":"{}","disable_check_update":{},)"
                     R"("enable_intranet_mode":{},"mgmt_port_http":"{}","mgmt_port_https":"{}",)"
                     R"("controlplane_tun_port":"{}","dataplane_tun_port":"{}"}})",
                     c.provisionKey, c.hostName, c.disableCheckUpdate, c.enableIntranetMode, c.mgmtPortHttp,
                     c.mgmtPortHttps, c.controlPlaneTunPort, c.dataPlaneTunPort);
}

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    ::setenv("XDG_STATE_HOME", (root_.path() + "/state").c_str(), 1);
    DaemonLink::Options lo;
    lo.sleep = [this](util::Duration d) { Pause(d); };
    link_ = std::make_unique<DaemonLink>(std::move(lo));
    ConfigView view;
    view.showError = [this](const std::string& t) { Shown("Error: " + t); };
    view.showInfo = [this](const std::string& title, const std::string& t) { Shown(title + ": " + t); };
    view.repaint = [this] { Shown("repaint"); };
    view.restartChecked = [this](bool alive) { Shown(alive ? "running" : "not running"); };
    ConfigTimings timings;
    timings.sleep = [this](util::Duration d) { Pause(d); };
    // Holds a reference to the link, so the link has to be built first and destroyed last.
    config_ = std::make_unique<ConfigIO>(*link_, std::move(view), std::move(timings));
    DaemonRequests::Options ro;
    ro.sleep = [this](util::Duration d) { Pause(d); };
    requests_ = std::make_unique<DaemonRequests>(*link_, std::move(ro));
    sink_.showError = [this](const std::string& t) { Shown("Error: " + t); };
    sink_.showInfo = [this](const std::string& title, const std::string& t) { Shown(title + ": " + t); };
    sink_.hideProcessing = [this] { Shown("hide"); };
    sink_.toggleLoaded = [this](const ServiceToggleState& s) { Shown(fmt::format("toggle {} {}", s.enable, s.enableOnBoot)); };
  }
  ~ConfigTest() override {
    // Destroying config_ here waits out a restart wait still running, while the recorders it
    // calls, the link and the state directory setting are all still in place.
    config_.reset();
    ::unsetenv("XDG_STATE_HOME");
  }

  void Pause(util::Duration d) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
      // The hook is copied under the lock and run after it is released. It may therefore call the
      // recorders, which take the same non-recursive mutex, and clearing onPause_ meanwhile does
      // not destroy a hook that is running.
      hook = onPause_;
    }
    if (hook) hook();
  }
  void Shown(const std::string& s) {
    std::lock_guard lock(mu_);
    shown_.push_back(s);
  }
  std::vector<std::string> TakeShown() {
    std::lock_guard lock(mu_);
    // Taking empties the list, so each check sees only what was shown since the one before.
    return std::exchange(shown_, {});
  }
  std::vector<util::Duration> TakePauses() {
    std::lock_guard lock(mu_);
    return std::exchange(pauses_, {});
  }
  // Collects over the whole life of the daemon object, so a test with several steps compares
  // against an earlier count or expects the running total.
  std::vector<std::string> Bodies(const std::string& method, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : daemon_.Requests()) {
      if (r.method == method && r.target == target) out.push_back(r.body);
    }
    return out;
  }

  platform::testing::TempRoot root_;
  StandInDaemon daemon_;
  std::mutex mu_;
  std::vector<util::Duration> pauses_;  // under mu_
  std::vector<std::string> shown_;      // under mu_
  std::function<void()> onPause_;       // under mu_
  // Declared before the two objects built on it, because members are destroyed in reverse order.
  std::unique_ptr<DaemonLink> link_;
  std::unique_ptr<ConfigIO> config_;
  std::unique_ptr<DaemonRequests> requests_;
  WindowSink sink_;
};

TEST(ConfigReaders, TheBodyHoldsTheEightKeysInOrderAndTheOutputReadsBack) {
  EXPECT_EQ(ConfigInputBody(Stored()),
            R"({"provision_key":"********","host_name":"lab-host","disable_check_update":true,)"
            R"("enable_intranet_mode":false,"mgmt_port_http":"8080","mgmt_port_https":"8443",)"
            R"("controlplane_tun_port":"41641","dataplane_tun_port":"41642"})");
  // Full circle: a record rendered as the daemon's reply and parsed again must equal itself in all
  // eight fields, by the defaulted comparison.
  auto back = ParseConfigOutput(Output(Stored()));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, Stored());
  // Absent and null keys read as empty; a wrong type or a non-object fails.
  auto partial = ParseConfigOutput(R"({"host_name":"h","provision_key":null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->hostName, "h");
  EXPECT_EQ(partial->mgmtPortHttp, "");
  // One input per way to fail: a number for a string, a string for a flag, valid JSON that is no
  // object, and text that does not parse.
  for (const char* bad : {R"({"host_name":1})", R"({"disable_check_update":"true"})", "[]", "{", ""}) {
    EXPECT_FALSE(ParseConfigOutput(bad)) << bad;
  }
}

TEST(ConfigReaders, WhatTheSavedSettingsMustReadBackAs) {
  ConfigCopy sent = Stored();
  sent.provisionKey = "typed-key";
  // The variants below start from `masked`, which passes, and change one field each, so a failed
  // check points at that field.
  ConfigCopy masked = sent;
  masked.provisionKey = kProvisionKeyMask;
  ConfigCopy otherHost = masked;
  otherHost.hostName = "old";
  ConfigCopy otherFlag = masked;
  otherFlag.enableIntranetMode = true;
  ConfigCopy noKey = masked;
  noKey.provisionKey = "";
  ConfigCopy otherPorts = masked;
  otherPorts.mgmtPortHttp = "9090";  // ports are not the basic save's
  EXPECT_TRUE(ShowsSavedSettings(sent, masked));
  EXPECT_TRUE(ShowsSavedSettings(sent, sent));
  EXPECT_TRUE(ShowsSavedSettings(sent, otherPorts));
  EXPECT_FALSE(ShowsSavedSettings(sent, otherHost));
  EXPECT_FALSE(ShowsSavedSettings(sent, otherFlag));
  // A typed key that reads back empty was not stored, so the save does not count as shown even
  // though the host and both flags agree.
  EXPECT_FALSE(ShowsSavedSettings(sent, noKey));
  // The mask sent back (no key typed) asks nothing of the key.
  EXPECT_TRUE(ShowsSavedSettings(masked, noKey));
  // The form: a typed key replaces the stored one, an empty field keeps it; the host name
  // is taken as it is.
  const ConfigCopy typed = WithSettingsForm(Stored(), SettingsForm{"new-key", "", false, true});
  EXPECT_EQ(typed.provisionKey, "new-key");
  EXPECT_EQ(typed.hostName, "");
  // The form's third value has the opposite sense of the stored flag: false here gives
  // disableCheckUpdate true, and the masked-key test below passes true and expects false in the
  // body.
  EXPECT_TRUE(typed.disableCheckUpdate);
  EXPECT_TRUE(typed.enableIntranetMode);
  EXPECT_EQ(typed.mgmtPortHttp, "8080") << "the stored ports go back unchanged";
  EXPECT_EQ(WithSettingsForm(Stored(), SettingsForm{"", "h", true, false}).provisionKey, kProvisionKeyMask);
}

TEST_F(ConfigTest, SaveOutcomes) {
  // Each row is one host name, one scripted reply and the exact dialogs it must lead to. The host
  // " " goes out because only an empty name is refused, and the rows with no dialogs are the 200
  // bodies that are not a JSON object.
  const struct {
    const char* hostName;
    Reply reply;
    std::vector<std::string> shown;
  } cases[] = {
      {"lab-host", {200, R"({"status":true})"}, {"Success: Configuration has been saved to VantleAgent successfully"}},
      {" ", {200, R"({"status":true})"}, {"Success: Configuration has been saved to VantleAgent successfully"}},
      {"h", {200, R"({"status":false,"err_message":"all fields are required"})"},
       {"Error: save failed: all fields are required"}},
      {"h", {200, R"({"status":false,"error":"older daemon"})"}, {"Error: save failed: older daemon"}},
      {"h", {200, R"({"status":false})"}, {"Error: save failed: unknown error"}},
      {"h", {200, R"({"status":"true"})"}, {"Error: save failed: unknown error"}},
      {"h", {503, "busy applying"}, {"Error: save failed: busy applying"}},
      {"h", {200, R"(["status",true])"}, {}},
      {"h", {200, "not json"}, {}},
      // A reset is not a connection-type failure: no restart wait.
      {"h", {200, "{}", true}, {"Error: " + std::string(kUnreachableText)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostName + std::string(" ") + c.reply.body);
    daemon_.Script(kConfigSavePath, {c.reply});
    ConfigCopy copy = Stored();
    copy.hostName = c.hostName;
    config_->SetCopy(copy);
    const std::size_t before = Bodies("POST", kConfigSavePath).size();
    config_->SaveConfig();
    const auto bodies = Bodies("POST", kConfigSavePath);
    // Exactly one more POST for each row, so neither the 503 nor the reset is tried again; only
    // the dialog tells the user.
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(bodies.back(), ConfigInputBody(copy));
    EXPECT_EQ(TakeShown(), c.shown);
    // The count rises before SaveConfig returns, so zero here means that no wait was started, not
    // that one has yet to begin.
    EXPECT_EQ(config_->RestartWaitsRunning(), 0);
  }
  ConfigCopy empty = Stored();
  empty.hostName = "";
  config_->SetCopy(empty);
  // The earlier rows have already posted, so "nothing sent" is an unchanged count rather than an
  // empty list.
  const std::size_t sent = Bodies("POST", kConfigSavePath).size();
  config_->SaveConfig();
  EXPECT_EQ(TakeShown(), std::vector<std::string>{"Error: host name is required"});
  EXPECT_EQ(Bodies("POST", kConfigSavePath).size(), sent) << "nothing sent";
}

// Every attempt of the save is refused; the first restart-wait pause decides whether
// the daemon is back, and with what.
TEST_F(ConfigTest, FiveRefusedAttemptsStartTheRestartWait) {
  // Differs from the baseline in key and host, so a daemon that still has the old settings can be
  // told from one that took the new ones.
  ConfigCopy sent = Stored();
  sent.provisionKey = "typed-key";
  sent.hostName = "new-host";
  ConfigCopy sameBack = sent;
  // The typed key comes back as the mask, which ShowsSavedSettings accepts for it.
  sameBack.provisionKey = kProvisionKeyMask;
  // Still "lab-host" where "new-host" was sent, so the daemon is back but the save is not shown.
  ConfigCopy oldBack = Stored();
  const struct {
    const char* name;
    std::optional<ConfigCopy> back;  // none: the daemon stays away
    std::vector<std::string> shown;
  } cases[] = {
      {"back with the sent values", sameBack, {"repaint", "running", "Success: " + std::string(kRestartedText)}},
      {"back with other values", oldBack, {"repaint", "running", "Error: " + std::string(kNotShownText)}},
      {"not back", std::nullopt, {"repaint", "not running", "Configuration Saved: " + std::string(kNotBackText)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the link to a port where nobody listens, so every attempt is refused and counts as a
    // connection-type failure.
    daemon_.WriteRuntimeCopy(ClosedLoopbackPort());
    if (c.back) daemon_.Script(kConfigReadPath, {Reply{200, Output(*c.back)}});
    {
      std::lock_guard lock(mu_);
      // Pause copies the hook on each call, so the counter sits behind a shared_ptr; a plain int
      // would be counted up in the copy and stay at zero. Pauses 1 to 4 lie between the five
      // attempts. Bringing the daemon back at the fourth would let the last attempt through, while
      // the fifth still comes before the status check.
      onPause_ = [this, back = c.back.has_value(), n = std::make_shared<int>(0)] {
        // The fifth pause is the restart wait's first: the daemon is back from then on.
        if (++*n == 5 && back) daemon_.WriteRuntimeCopy(std::to_string(daemon_.port()));
      };
    }
    config_->SetCopy(sent);
    config_->SaveConfig();
    // SaveConfig returns while the wait runs on its own thread, so the results are read only once
    // the count is back at zero.
    ASSERT_TRUE(util::testutil::Eventually([&] { return config_->RestartWaitsRunning() == 0; }));
    EXPECT_EQ(TakeShown(), c.shown);
    auto pauses = TakePauses();
    // Only the first six pauses are pinned; whatever the status check or the reload may add after
    // them is left open.
    ASSERT_GE(pauses.size(), 6u);
    EXPECT_EQ(std::vector<util::Duration>(pauses.begin(), pauses.begin() + 6),
              (std::vector<util::Duration>{2s, 2s, 2s, 2s, 3s, 1s}))
        << "five attempts 2 s apart, then 3 s and 1 s";
    if (c.back) {
      // Holds for the mismatch row too: the reload puts the daemon's values in the copy even when
      // the save is reported as not shown.
      EXPECT_EQ(config_->Copy(), *c.back) << "reloaded";
    }
    // The hook captures the fixture and this row's answer, so it is dropped under the lock before
    // the next row begins.
    std::lock_guard lock(mu_);
    onPause_ = nullptr;
  }
  EXPECT_TRUE(Bodies("POST", kConfigSavePath).empty()) << "no attempt reached the daemon";
}

TEST_F(ConfigTest, AFailedLoadLeavesTheCopyAndAMaskedKeyIsSentBack) {
  config_->SetCopy(Stored());
  // The three replies fail at three stages: the status, the JSON parse and the type of one key.
  // None of them may touch the copy.
  daemon_.Script(kConfigReadPath, {Reply{503, "starting"}, Reply{200, "{"}, Reply{200, R"({"host_name":7})"}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(config_->LoadConfigSilent());
    EXPECT_EQ(config_->Copy(), Stored());
  }
  daemon_.WriteRuntimeCopy(ClosedLoopbackPort());
  EXPECT_FALSE(config_->LoadConfigWithDialog());
  EXPECT_EQ(config_->Copy(), Stored());
  // Nothing has emptied the list since the test began, so exactly four pauses also shows that the
  // three bad replies before were not tried again.
  EXPECT_EQ(TakePauses(), std::vector<util::Duration>(4, 2s)) << "five attempts on a refused port";
  const std::string log = util::testutil::ReadFile(root_.path() + "/state/vantle-agent/vantle-agent-gui.log");
  // The silent and the dialog load differ only in their log texts, so the two lines checked here
  // show which variant ran for which failure.
  EXPECT_NE(log.find("❌ API error: starting"), std::string::npos) << log;
  EXPECT_NE(log.find("⚠️ Unable to connect to API, please confirm service is running"), std::string::npos) << log;

  daemon_.WriteRuntimeCopy(std::to_string(daemon_.port()));
  ConfigCopy fresh = Stored();
  fresh.hostName = "from-daemon";
  daemon_.Script(kConfigReadPath, {Reply{200, Output(fresh)}});
  ASSERT_TRUE(config_->LoadConfigSilent());
  EXPECT_EQ(config_->Copy(), fresh);
  // The dialog's Save with the key field empty keeps the mask, which keeps the stored key.
  config_->SetCopy(WithSettingsForm(config_->Copy(), SettingsForm{"", "typed", true, false}));
  daemon_.Script(kConfigSavePath, {Reply{200, R"({"status":true})"}});
  config_->SaveConfig();
  const auto bodies = Bodies("POST", kConfigSavePath);
  ASSERT_EQ(bodies.size(), 1u);
  // The fragment checks three things at once: the mask went back for the empty key field, the
  // form's host replaced "from-daemon", and the form's true became a false disable flag.
  EXPECT_NE(bodies[0].find(R"("provision_key":"********","host_name":"typed","disable_check_update":false)"),
            std::string::npos)
      << bodies[0];
}

TEST_F(ConfigTest, TheProvisionState) {
  // A missing key counts as not provisioned, while a wrong type or a status other than 200 is an
  // error whose whole text is compared.
  const struct {
    Reply reply;
    std::optional<bool> provisioned;  // none: an error
    const char* error;
  } cases[] = {
      {{200, R"({"is_provision":true,"status":true})"}, true, ""},
      {{200, R"({"status":true})"}, false, ""},
      {{200, R"({"is_provision":"yes"})"}, std::nullopt, "\"is_provision\" has the wrong type"},
      {{500, "no plane"}, std::nullopt, "control plane status API returned 500: no plane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    daemon_.Script(kProvisionStatusPath, {c.reply});
    auto r = config_->GetControlPlaneProvisionStatus();
    if (c.provisioned) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, *c.provisioned);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Drops whatever the rows above recorded, so that the count below belongs to the refused port
  // alone.
  TakePauses();
  daemon_.WriteRuntimeCopy(ClosedLoopbackPort());
  EXPECT_FALSE(config_->GetControlPlaneProvisionStatus());
  EXPECT_EQ(TakePauses(), std::vector<util::Duration>(2, 1s)) << "three attempts 1 s apart";
}

// Connect on Boot: unchanged sends no toggle; changed sends the daemon's own `enable`
// read at Save; a failed read sends nothing.
TEST_F(ConfigTest, TheSaveTaskSendsTheToggleOnlyForAChangedConnectOnBoot) {
  daemon_.Script(kConfigSavePath, {Reply{200, R"({"status":true})"}});
  config_->SetCopy(Stored());
  const std::string saved = "Success: " + std::string(kSavedText);

  daemon_.Script("GET " + std::string(kToggle), {Reply{200, R"({"enable":true,"enable_on_boot":false})"}});
  // The two flags are connect-on-boot before and after the dialog. Equal values mean no change,
  // even though the scripted toggle says false where both say true.
  RunSettingsSave(*config_, *requests_, true, true, sink_);
  EXPECT_EQ(TakeShown(), (std::vector<std::string>{saved, "hide"}));
  EXPECT_EQ(daemon_.Count(kToggle), 0);

  // The first reply supplies `enable` for the POST, the second is the state read after it. Only
  // the second has enable_on_boot true, so the "toggle true true" below must come from the reread.
  daemon_.Script("GET " + std::string(kToggle), {Reply{200, R"({"enable":true,"enable_on_boot":false,"status":true})"},
                                                 Reply{200, R"({"enable":true,"enable_on_boot":true,"status":true})"}});
  daemon_.Script("POST " + std::string(kToggle), {Reply{200, R"({"status":true,"pending":false})"}});
  RunSettingsSave(*config_, *requests_, false, true, sink_);
  EXPECT_EQ(Bodies("POST", kToggle), std::vector<std::string>{R"({"enable":true,"enable_on_boot":true})"});
  EXPECT_EQ(TakeShown(), (std::vector<std::string>{saved, "toggle true true", "hide"}));

  daemon_.Script("GET " + std::string(kToggle), {Reply{503, "toggle store locked"}});
  RunSettingsSave(*config_, *requests_, true, false, sink_);
  // The one body is the POST of the step before; a total still at one shows that the failed read
  // stopped this change.
  EXPECT_EQ(Bodies("POST", kToggle).size(), 1u) << "nothing more sent";
  const auto shown = TakeShown();
  ASSERT_EQ(shown.size(), 3u);
  // rfind from position 0 is a starts-with test, which leaves the reason after the colon open.
  EXPECT_EQ(shown[1].rfind("Error: failed to update enable on boot setting: ", 0), 0u) << shown[1];
  // The processing overlay is taken down last on the failure path too; otherwise it would stay
  // over the window.
  EXPECT_EQ(shown[2], "hide");
}

TEST(ProfileMessages, RefusalsAndOutcomes) {
  using E = Emphasis;
  EXPECT_EQ(ProfileUseRefusal("", "a"), (ProfileMessage{"❌ Please select a profile", E::Danger}));
  // Choosing the active profile is harmless for use and so only a note, whereas deleting it is
  // refused as an error.
  EXPECT_EQ(ProfileUseRefusal("a", "a"), (ProfileMessage{"ℹ️ Already using this profile", E::Normal}));
  EXPECT_EQ(ProfileUseRefusal("a", "None"), std::nullopt);
  EXPECT_EQ(ProfileDeleteRefusal("", "a"), (ProfileMessage{"❌ Please select a profile", E::Danger}));
  EXPECT_EQ(ProfileDeleteRefusal("a", "a"), (ProfileMessage{"❌ Cannot delete the profile currently in use", E::Danger}));
  EXPECT_EQ(ProfileDeleteRefusal("lab", "a"), std::nullopt);
  EXPECT_EQ(ProfileCreateRefusal(" \t "), (ProfileMessage{"❌ Please enter a profile name", E::Danger}));
  // Only a name that is blank after trimming is refused. Outer spaces and tabs go, while the space
  // inside "my lab" stays.
  EXPECT_EQ(ProfileCreateRefusal(" x "), std::nullopt);
  EXPECT_EQ(TrimProfileName("  my lab \t"), "my lab");
  EXPECT_EQ(ProfileOutcomeMessage(ProfileAction::Delete, "lab", util::OkStatus()),
            (ProfileMessage{"✅ Deleted profile: lab", E::Success}));
  EXPECT_EQ(ProfileOutcomeMessage(ProfileAction::Create, "x", util::Error::New("failed to create profile")),
            (ProfileMessage{"❌ Failed: failed to create profile", E::Danger}));
  // A started action carries Unchanged, a value of its own, so it is not the same as asking for
  // Normal.
  EXPECT_EQ(ProfileStartedMessage(ProfileAction::Use).emphasis, E::Unchanged);
  EXPECT_EQ(DeleteConfirmText("lab"), "Are you sure you want to delete profile 'lab'?");
}

}  // namespace
}  // namespace vantle::gui
