/*
 * Turns the daemon's JSON replies into a ConfigCopy or a save outcome, and drives the load, the
 * save and the wait after a dropped save. The free functions only judge text; ConfigIO makes the
 * requests through its link and holds one copy, which Load replaces and SaveConfig snapshots. A
 * save that fails in transport hands its snapshot to HandleSaveConfigError and from there to
 * RestartWait, which loads again and compares the two. That wait runs on a detached thread counted
 * in tasks_, and destruction blocks until the count is back at zero.
 */
#include "cmd/vantle-agent-gui/config_io.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/vantle-agent-gui/gui_log.h"

namespace vantle::gui {

namespace {

using ConfigJson = nlohmann::json;

// Attempts and pauses of the three requests.
constexpr int kConfigAttempts = 5;
// Pauses fall between attempts, so five attempts on a refused port pause for 4 x 2 s = 8 s before
// the caller hears of the failure.
constexpr auto kConfigPause = std::chrono::seconds(2);
constexpr int kProvisionAttempts = 3;
constexpr auto kProvisionPause = std::chrono::seconds(1);

util::Result<ConfigJson> ParseConfigObject(std::string_view body) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, so it has to
  // be tested before the value is used.
  ConfigJson j = ConfigJson::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return util::Error::New("invalid JSON");
  if (!j.is_object()) return util::Error::New("not a JSON object");
  return j;
}

// A key read as its type; absent or null leaves `out` as it is, another type fails.
template <class T>
util::Status ReadConfigKey(const ConfigJson& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return util::OkStatus();
  // Every T other than bool is checked as a string, so a number field would need its own case here
  // before get<T> could read it.
  const bool fits = std::is_same_v<T, bool> ? it->is_boolean() : it->is_string();
  if (!fits) return util::Errorf("{} has the wrong type", QuoteText(key));
  out = it->get<T>();
  return util::OkStatus();
}

// A reply body as a log line shows it: cut short, so a long reply cannot flood the log.
std::string LoggedBody(std::string_view body) {
  constexpr std::size_t kMax = 512;
  // The length in the text is that of the whole body: 600 bytes are logged as the first 512
  // followed by "... (600 bytes)".
  return body.size() <= kMax ? std::string(body) : fmt::format("{}... ({} bytes)", body.substr(0, kMax), body.size());
}

// The status line's texts: the tray's log, the errors at WARN.
void ConfigStatus(const std::string& text, bool isError) { WriteGUILog(isError ? "WARN" : "INFO", text); }

// Only the JSON boolean counts; the string "true" or a missing key reads as not saved.
bool IsSavedTrue(const ConfigJson& j) {
  auto it = j.find("status");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string SaveRefusalReason(const ConfigJson& j) {
  // The order is the preference. An empty or non-string err_message is passed over, so a usable
  // `error` can still supply the reason.
  for (const char* key : {"err_message", "error"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return "unknown error";
}

}  // namespace

util::Result<ConfigCopy> ParseConfigOutput(std::string_view body) {
  VTRY_ASSIGN(ConfigJson j, ParseConfigObject(body));
  // Filled locally and returned only when all eight keys have been read, so a wrong type in the
  // last one cannot hand out a half-read record.
  ConfigCopy c;
  VTRY(ReadConfigKey(j, "provision_key", c.provisionKey));
  VTRY(ReadConfigKey(j, "host_name", c.hostName));
  VTRY(ReadConfigKey(j, "disable_check_update", c.disableCheckUpdate));
  VTRY(ReadConfigKey(j, "enable_intranet_mode", c.enableIntranetMode));
  VTRY(ReadConfigKey(j, "mgmt_port_http", c.mgmtPortHttp));
  VTRY(ReadConfigKey(j, "mgmt_port_https", c.mgmtPortHttps));
  VTRY(ReadConfigKey(j, "controlplane_tun_port", c.controlPlaneTunPort));
  VTRY(ReadConfigKey(j, "dataplane_tun_port", c.dataPlaneTunPort));
  return c;
}

std::string ConfigInputBody(const ConfigCopy& c) {
  // The ordered type keeps the keys in the order of these assignments; the plain json type would
  // sort them by name.
  nlohmann::ordered_json j;
  j["provision_key"] = c.provisionKey;
  j["host_name"] = c.hostName;
  j["disable_check_update"] = c.disableCheckUpdate;
  j["enable_intranet_mode"] = c.enableIntranetMode;
  j["mgmt_port_http"] = c.mgmtPortHttp;
  j["mgmt_port_https"] = c.mgmtPortHttps;
  j["controlplane_tun_port"] = c.controlPlaneTunPort;
  j["dataplane_tun_port"] = c.dataPlaneTunPort;
  // Text from the daemon that is not UTF-8 goes back replaced, never as an exception.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

util::Result<bool> ParseProvisionStatus(std::string_view body) {
  VTRY_ASSIGN(ConfigJson j, ParseConfigObject(body));
  bool provisioned = false;
  VTRY(ReadConfigKey(j, "is_provision", provisioned));
  return provisioned;
}

SaveReplyOutcome ReadSaveReply(int status, std::string_view body) {
  if (status != 200) return {SaveReplyOutcome::Kind::Refused, std::string(body)};
  auto j = ParseConfigObject(body);
  // A body that cannot be read is neither success nor refusal, so it gets its own kind and
  // SaveConfig opens no dialog for it.
  if (!j) return {SaveReplyOutcome::Kind::Silent, {}};
  if (IsSavedTrue(*j)) return {SaveReplyOutcome::Kind::Saved, {}};
  return {SaveReplyOutcome::Kind::Refused, SaveRefusalReason(*j)};
}

bool ShowsSavedSettings(const ConfigCopy& sent, const ConfigCopy& loaded) {
  if (sent.hostName != loaded.hostName || sent.disableCheckUpdate != loaded.disableCheckUpdate ||
      sent.enableIntranetMode != loaded.enableIntranetMode) {
    return false;
  }
  // An empty key or the mask means no new key was sent, so nothing is asked of the key read back.
  // With "abc" sent, "********" or "abc" passes and an empty key fails.
  const bool typed = !sent.provisionKey.empty() && sent.provisionKey != kProvisionKeyMask;
  return !typed || loaded.provisionKey == kProvisionKeyMask || loaded.provisionKey == sent.provisionKey;
}

ConfigIO::ConfigIO(DaemonLink& link, ConfigView view, ConfigTimings timings)
    : link_(link), view_(std::move(view)), timings_(std::move(timings)) {}

ConfigIO::~ConfigIO() {
  // Restart waits use this object through a captured `this`, so the members must outlive the last
  // of them. The wait can last through both pauses and a full reload.
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [this] { return tasks_ == 0; });
}

ConfigCopy ConfigIO::Copy() const {
  std::lock_guard lock(copyMu_);
  return copy_;
}

void ConfigIO::SetCopy(ConfigCopy copy) {
  std::lock_guard lock(copyMu_);
  copy_ = std::move(copy);
}

int ConfigIO::RestartWaitsRunning() const {
  std::lock_guard lock(tasksMu_);
  return tasks_;
}

void ConfigIO::Sleep(util::Duration d) {
  if (timings_.sleep) {
    timings_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

util::Result<bool> ConfigIO::GetControlPlaneProvisionStatus() {
  VTRY_ASSIGN(HttpReply reply,
              link_.DoHTTPRequestWithRetry("GET", kProvisionStatusPath, std::nullopt, kProvisionAttempts,
                                           kProvisionPause));
  if (reply.status != 200) {
    return util::Errorf("control plane status API returned {}: {}", reply.status, reply.body);
  }
  return ParseProvisionStatus(reply.body);
}

util::Result<ConfigCopy> ConfigIO::LoadConfigSilent() { return Load(false); }
util::Result<ConfigCopy> ConfigIO::LoadConfigWithDialog() { return Load(true); }

util::Result<ConfigCopy> ConfigIO::Load(bool withDialog) {
  ConfigStatus("Loading configuration...", false);
  auto reply = link_.DoHTTPRequestWithRetry("GET", kConfigReadPath, std::nullopt, kConfigAttempts, kConfigPause);
  if (!reply) {
    ConfigStatus(withDialog ? "⚠️ Unable to connect to API, please confirm service is running"
                            : "⚠️ Unable to connect to API",
                 true);
    return reply.error();
  }
  if (reply->status != 200) {
    ConfigStatus(withDialog ? fmt::format("❌ API returned error: {} (status code: {})", LoggedBody(reply->body), reply->status)
                            : fmt::format("❌ API error: {}", LoggedBody(reply->body)),
                 true);
    return util::Errorf("configuration API returned {}", reply->status);
  }
  auto copy = ParseConfigOutput(reply->body);
  if (!copy) {
    ConfigStatus(fmt::format("❌ Failed to parse configuration: {}", copy.error().Message()), true);
    return copy.error();
  }
  // Reached only after the status and the parse have both passed, which is what keeps the old copy
  // through a failed load.
  SetCopy(*copy);
  ConfigStatus(withDialog ? "✅ Configuration loaded successfully!" : "✅ Configuration loaded", false);
  return copy;
}

void ConfigIO::SaveConfig() {
  // One snapshot serves as the request body and as the later comparison, so a SetCopy from another
  // task in between cannot mix two versions.
  const ConfigCopy sent = Copy();
  if (sent.hostName.empty()) {
    ConfigStatus("❌ Please fill in Host Name", true);
    view_.showError("host name is required");
    return;
  }
  ConfigStatus("Saving configuration...", false);
  auto reply = link_.DoHTTPRequestWithRetry("POST", kConfigSavePath, ConfigInputBody(sent), kConfigAttempts,
                                            kConfigPause);
  if (!reply) {
    HandleSaveConfigError(reply.error(), sent);
    return;
  }
  const SaveReplyOutcome outcome = ReadSaveReply(reply->status, reply->body);
  switch (outcome.kind) {
    case SaveReplyOutcome::Kind::Silent:
      ConfigStatus("❌ Failed to parse response: not a JSON object", true);
      return;
    case SaveReplyOutcome::Kind::Saved:
      ConfigStatus("✅ Configuration saved successfully!", false);
      view_.showInfo("Success", kSavedText);
      return;
    case SaveReplyOutcome::Kind::Refused:
      // A 200 refusal is logged by its extracted reason, another status by its body and code. The
      // log line is cut short, while the dialog below gets the message whole.
      ConfigStatus(reply->status == 200
                       ? fmt::format("❌ Save failed: {}", LoggedBody(outcome.message))
                       : fmt::format("❌ API returned error: {} (status code: {})", LoggedBody(reply->body), reply->status),
                   true);
      view_.showError(fmt::format("save failed: {}", outcome.message));
      return;
  }
}

void ConfigIO::HandleSaveConfigError(const util::Error& err, const ConfigCopy& sent) {
  if (!IsRetryableTransportError(err)) {
    ConfigStatus(fmt::format("❌ Unable to connect to API: {}", err.Message()), true);
    view_.showError(kUnreachableText);
    return;
  }
  ConfigStatus("⚠️ Service is restarting to apply new configuration...", false);
  {
    // Counted before the thread starts, so a destructor or RestartWaitsRunning called right after
    // this sees the wait even if the thread has not run yet.
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  // `sent` is captured by value because the reference points at a local of SaveConfig, which
  // returns while the wait goes on.
  std::thread([this, sent] {
    try {
      RestartWait(sent);
    } catch (...) {
      // Contained: a task's failure never reaches the process.
    }
    // The count drops after a contained exception too, or the destructor would wait for ever.
    // Notifying under the lock keeps the condition variable alive until the call is over, since
    // the destructor cannot leave its wait before the unlock.
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksCv_.notify_all();
  }).detach();
}

void ConfigIO::RestartWait(const ConfigCopy& sent) {
  Sleep(timings_.restartFirstWait);
  // The two repaint callbacks may be left empty; showError and showInfo are called unchecked and
  // must be filled.
  if (view_.repaint) view_.repaint();
  Sleep(timings_.restartSecondWait);
  const bool alive = link_.CheckDaemonStatus();
  if (view_.restartChecked) view_.restartChecked(alive);
  if (!alive) {
    ConfigStatus("⚠️ Configuration saved but service may need manual restart", false);
    view_.showInfo("Configuration Saved", kNotBackText);
    return;
  }
  // A dropped connection is no proof that the save arrived: only what the daemon reads
  // back says so.
  auto loaded = LoadConfigWithDialog();
  // The load has already replaced the tray's copy, so after a mismatch the copy holds the daemon's
  // values and no longer the ones that were sent.
  if (!loaded || !ShowsSavedSettings(sent, *loaded)) {
    ConfigStatus("⚠️ The daemon is back but does not show the saved settings", true);
    view_.showError(kNotShownText);
    return;
  }
  ConfigStatus("✅ Configuration saved and service restarted successfully!", false);
  view_.showInfo("Success", kRestartedText);
}

}  // namespace vantle::gui
