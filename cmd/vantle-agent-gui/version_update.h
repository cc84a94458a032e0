// The tray's side of a version update: the menu item's three faces, the prompt that
// offers an announced version, the installation the daemon runs on request and the
// progress window that follows it until the daemon reports the end, and the error
// dialog after a failure. No widgets here: the windows and the item are made and
// changed through `VersionUpdateView` on the UI thread.
//
// Thread safety: every public operation may be called from any thread. The six fields
// (the prompt, the offered version, the running flag, the progress window with its bar
// and label) sit under one mutex that is never held across a request, a wait or a call
// into the view; the window objects are touched only on the UI thread, after they were
// taken from the fields. One installation at a time: the running flag is tested and
// set in one locked step. Waits read the timer service's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/vantle-agent-gui/daemon_link.h"
#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "util/wait_group.h"

namespace vantle::gui {

inline constexpr std::string_view kUpdateInstallPath = "/api/v1/system/update/install";
inline constexpr std::string_view kUpdateProgressPath = "/api/v1/system/update/progress";
inline constexpr const char* kUpdateItemLabel = "Version Update";
inline constexpr const char* kUpdateReconnecting = "Waiting for VantleAgent service to reconnect...";

struct VersionUpdateTimings {
  util::Duration poll = std::chrono::seconds(1);
  util::Duration doneWait = std::chrono::milliseconds(750);
  util::Duration limit = std::chrono::minutes(30);
  int installAttempts = 3;
  util::Duration installDelay = std::chrono::milliseconds(500);
};

// The daemon's progress record; other keys are ignored, absent or null ones are zero.
struct VersionUpdateProgress {
  std::string status;
  std::int64_t percent = 0;
  std::string message, error;
};
util::Result<VersionUpdateProgress> ParseVersionUpdateProgress(std::string_view body);

// The answer to the install request.
struct VersionUpdateStart {
  bool status = false;
  std::string message;
};
util::Result<VersionUpdateStart> ParseVersionUpdateStart(std::string_view body);

// What the progress window shows: the percent clamped to 0..100 as a fraction, and
// "<message> (<percent>%)" above 0, else the message alone.
struct VersionUpdateFace {
  double fraction = 0;
  std::string text;
};
VersionUpdateFace VersionUpdateProgressFace(std::string_view message, std::int64_t percent);

std::string UpdatePromptText(std::string_view newVersion, std::string_view currentVersion);

// A window of the update as the model holds it (UI thread only).
class UpdateWindow {
 public:
  virtual ~UpdateWindow() = default;
  virtual void Raise() = 0;  // shown and given the focus
  virtual void Close() = 0;  // runs its close handler
};
class UpdateProgressBar {
 public:
  virtual ~UpdateProgressBar() = default;
  virtual void SetValue(double fraction) = 0;
};
class UpdateProgressLabel {
 public:
  virtual ~UpdateProgressLabel() = default;
  virtual void SetText(const std::string& text) = 0;
};
struct UpdateProgressParts {
  std::shared_ptr<UpdateWindow> window;
  std::shared_ptr<UpdateProgressBar> bar;
  std::shared_ptr<UpdateProgressLabel> label;
};

struct VersionUpdateView {
  // Runs a job on the UI thread; returns without waiting.
  std::function<void(std::function<void()>)> post;
  // The tray item's face, when there is an item (UI thread); `setIcon` sets its
  // "download" icon again.
  std::function<void(const std::string& label, bool enabled, bool setIcon)> setItem;
  // The prompt with its text (UI thread): `update` runs after its Update button closed
  // it; `closed` runs once however it closes, with the window that closed.
  std::function<std::shared_ptr<UpdateWindow>(const std::string& text, std::function<void()> update,
                                               std::function<void(UpdateWindow*)> closed)>
      openPrompt;
  // The progress window with its bar at 0 and `label` (UI thread).
  std::function<UpdateProgressParts(const std::string& label, std::function<void(UpdateWindow*)> closed)> openProgress;
  // The "Error" dialog (UI thread).
  std::function<void(const std::string& text)> showError;
};

class VersionUpdate {
 public:
  VersionUpdate(DaemonLink& link, util::TimerService& timers, VersionUpdateView view, VersionUpdateTimings timings = {});
  // Stops a running installation's waits and waits for its task.
  ~VersionUpdate();
  VersionUpdate(const VersionUpdate&) = delete;
  VersionUpdate& operator=(const VersionUpdate&) = delete;

  // An announcement: offer `version` (the item reads "Version Update (<version>)").
  void SetTrayUpdateAvailable(const std::string& version);
  // The prompt for an announcement, or the open one brought to the front unchanged.
  void ShowUpdatePrompt(const std::string& newVersion, const std::string& currentVersion);
  // The item's and the prompt's action: starts the installation of the offered
  // version in a task, or brings its progress window forward when one runs.
  void StartVersionUpdate();

  std::string CurrentUpdateVersion();
  bool InProgress();
  // One progress read (a single attempt).
  util::Result<VersionUpdateProgress> GetVersionUpdateProgress();

 private:
  void RunVersionUpdate(const std::string& version);
  void PollVersionUpdate(const std::string& version);
  void ShowVersionUpdateProgress(const std::string& version);  // UI thread
  void RenderVersionUpdateProgress(const std::string& message, std::int64_t percent);
  void RenderVersionUpdateMessage(const std::string& message) { RenderVersionUpdateProgress(message, 0); }
  void FinishVersionUpdate(bool success);
  void FailVersionUpdate(const util::Error& err);
  // Waits `d` on the timers' clock; false when the object is going away.
  bool Sleep(util::Duration d);
  void Post(std::function<void()> job);

  DaemonLink& link_;
  util::TimerService& timers_;
  VersionUpdateView view_;
  VersionUpdateTimings timings_;
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  util::WaitGroup tasks_;

  std::mutex updatePromptMutex_;
  std::shared_ptr<UpdateWindow> updatePromptWindow_;
  std::string updateVersion_;
  bool updateInProgress_ = false;
  std::shared_ptr<UpdateWindow> updateProgressWindow_;
  std::shared_ptr<UpdateProgressBar> updateProgressBar_;
  std::shared_ptr<UpdateProgressLabel> updateProgressLabel_;
};

}  // namespace vantle::gui

namespace vantle::gui {
struct ConfigApp;
class MainWindow;
// The view on the tray: the menu's update item, the prompt and the progress window as
// windows of their own (side_window.h), and the main window's "Error" dialog, the
// window shown first when hidden.
VersionUpdateView MakeVersionUpdateView(ConfigApp& app, MainWindow& window);
}  // namespace vantle::gui
