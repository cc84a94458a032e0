// The tray's reading and writing of the daemon's configuration: whether the agent is
// provisioned, the load into the tray's copy, the basic save of that copy, and the wait
// for a daemon that dropped the save's connection. The calls that talk to the daemon
// block and are made from tasks; outcomes the user sees go to `ConfigView`, whose calls
// the window posts to its UI thread. The one-line status texts of each step go to the
// tray's log only (the window shows no status line). The readers are pure and fuzzed.
//
// Thread safety: every operation may be called from any task. The copy sits under its
// own mutex, held only to read or replace it whole; restart waits run as tasks of this
// object's own, and the destructor waits for them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/vantle-agent-gui/daemon_link.h"
#include "util/result.h"

namespace vantle::gui {

inline constexpr const char* kConfigReadPath = "/api/v1/config/";
inline constexpr const char* kConfigSavePath = "/api/v1/config/basic";
inline constexpr const char* kProvisionStatusPath = "/api/v1/controlplane/status";
// What the daemon shows for a set provision key; sent back, it keeps the stored key.
inline constexpr const char* kProvisionKeyMask = "********";

// The tray's copy of the configuration (the reply of reading, the body of saving).
struct ConfigCopy {
  std::string provisionKey;
  std::string hostName;
  bool disableCheckUpdate = false;
  bool enableIntranetMode = false;
  std::string mgmtPortHttp;
  std::string mgmtPortHttps;
  std::string controlPlaneTunPort;
  std::string dataPlaneTunPort;
  friend bool operator==(const ConfigCopy&, const ConfigCopy&) = default;
};

// A JSON object; absent or null keys read as empty or false, a key of the wrong type
// fails the whole read.
util::Result<ConfigCopy> ParseConfigOutput(std::string_view body);
// The eight keys in order: provision_key, host_name, disable_check_update,
// enable_intranet_mode, mgmt_port_http, mgmt_port_https, controlplane_tun_port,
// dataplane_tun_port.
std::string ConfigInputBody(const ConfigCopy& copy);
// `is_provision` of the provision-state reply (absent: false).
util::Result<bool> ParseProvisionStatus(std::string_view body);

// What a save's reply means for the user.
struct SaveReplyOutcome {
  enum class Kind { Saved, Refused, Silent } kind = Kind::Silent;
  std::string message;  // the error dialog's text when refused
};
// 200 with `status` the boolean true: saved. 200 otherwise: refused with the daemon's
// `err_message`, else `error`, else "unknown error"; a 200 body that is not a JSON object
// says nothing. Another status: refused with the body.
SaveReplyOutcome ReadSaveReply(int status, std::string_view body);
// Whether the configuration read back shows what a save sent: the host name and both
// flags equal, and a key that was typed reads back as the mask (or as itself).
bool ShowsSavedSettings(const ConfigCopy& sent, const ConfigCopy& loaded);

inline constexpr const char* kSavedText = "Configuration has been saved to VantleAgent successfully";
inline constexpr const char* kRestartedText = "Configuration has been saved and the service has restarted successfully!";
inline constexpr const char* kNotBackText = "Configuration has been saved, but the service may need to be manually restarted.";
inline constexpr const char* kNotShownText =
    "the daemon is back but does not show the saved settings; please check them and save again";
inline constexpr const char* kUnreachableText = "unable to connect to VantleAgent API, please confirm service is running";

struct ConfigView {
  std::function<void(const std::string& text)> showError;
  std::function<void(const std::string& title, const std::string& text)> showInfo;
  // Repaints the service state as it stands.
  std::function<void()> repaint;
  // The restart wait's one check: running or not, repainted at once (no hysteresis).
  std::function<void(bool alive)> restartChecked;
};

struct ConfigTimings {
  util::Duration restartFirstWait = std::chrono::seconds(3);
  util::Duration restartSecondWait = std::chrono::seconds(1);
  // The restart wait's pauses; tests inject their own.
  std::function<void(util::Duration)> sleep;
};

class ConfigIO {
 public:
  ConfigIO(DaemonLink& link, ConfigView view, ConfigTimings timings = {});
  ~ConfigIO();
  ConfigIO(const ConfigIO&) = delete;
  ConfigIO& operator=(const ConfigIO&) = delete;

  ConfigCopy Copy() const;
  void SetCopy(ConfigCopy copy);

  // GET the provision state (3 attempts 1 s apart); false on any error.
  util::Result<bool> GetControlPlaneProvisionStatus();
  // GET the configuration (5 attempts 2 s apart) into the copy; any failure leaves the
  // copy as it was. The two differ only in their status texts. The loaded record, or the
  // failure.
  util::Result<ConfigCopy> LoadConfigSilent();
  util::Result<ConfigCopy> LoadConfigWithDialog();
  // POSTs the copy (5 attempts 2 s apart) and reports the outcome; an empty host name
  // is refused before anything is sent.
  void SaveConfig();
  // A failed save request: a connection-type failure starts the restart wait (a task),
  // any other shows the unreachable text.
  void HandleSaveConfigError(const util::Error& err, const ConfigCopy& sent);
  // Restart waits started and not yet finished.
  int RestartWaitsRunning() const;

 private:
  util::Result<ConfigCopy> Load(bool withDialog);
  void RestartWait(const ConfigCopy& sent);
  void Sleep(util::Duration d);

  DaemonLink& link_;
  ConfigView view_;
  ConfigTimings timings_;
  mutable std::mutex copyMu_;
  ConfigCopy copy_;  // under copyMu_
  mutable std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;  // under tasksMu_
};

}  // namespace vantle::gui
