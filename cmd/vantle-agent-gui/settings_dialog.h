// The settings dialog: a 420 x 320 modal over the main window with a Settings tab
// (provision key, host name, update checks, intranet mode, connect on boot) and a
// Profile tab (switch to, delete, create), and the "Daemon Not Responding" overlay of
// the Neighbors section. The dialog holds nothing between openings: each opening reads
// the daemon in a task and builds the pop-up when the reads are done; every daemon call
// runs in a task and posts its widget changes. A task whose dialog has closed finds
// nothing to write into.
//
// Thread safety: UI thread only; the tasks it starts reach it only through posts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/vantle-agent-gui/config_app.h"
#include "cmd/vantle-agent-gui/config_io.h"
#include "cmd/vantle-agent-gui/settings_flows.h"
#include "cmd/vantle-agent-gui/widgets/widgets.h"

namespace vantle::gui {

class MainWindow;

inline constexpr float kSettingsW = 420, kSettingsH = 320;

class SettingsDialog {
 public:
  SettingsDialog(ConfigApp& app, MainWindow& window, ConfigIO& config);
  ~SettingsDialog();

  // The Settings button: the reads start; the pop-up shows when they are done. A tap
  // while a dialog is gathering or open does nothing.
  void Open();
  bool Shown() const { return state_ != nullptr; }
  // Drawn over the main window, its taps on the layer above the window's claim.
  void Draw(InputFrame& in);

  struct State;

 private:
  void Build(std::shared_ptr<State> state);
  void DrawTabs(InputFrame& in, State& s, Rect area);
  void DrawSettingsTab(InputFrame& in, State& s, Rect area);
  void DrawProfileTab(InputFrame& in, State& s, Rect area);
  bool DrawButtonBar(InputFrame& in, State& s, Rect area);
  void DrawDeleteConfirm(InputFrame& in, State& s);
  void SelectTab(State& s, int tab);
  void RefreshProvisionKeyVisibility();
  void Save(State& s);
  void UseProfile(State& s);
  void DeleteProfile(State& s);
  void CreateProfile(State& s);
  // A profile request in a task: its outcome into the status line, then on success the
  // refresh of both profile selectors.
  void RunProfileRequest(ProfileAction action, std::string name, std::function<util::Status()> request);
  // Reads the list again into the tab and the header's selector; blocks (tasks only).
  void RefreshProfileUI(const std::weak_ptr<State>& state);
  // Runs `job` on the UI thread if the dialog it was started for is still open.
  void PostIfOpen(const std::weak_ptr<State>& state, std::function<void(State&)> job);

  ConfigApp& app_;
  MainWindow& window_;
  ConfigIO& config_;
  std::shared_ptr<State> state_;
  bool gathering_ = false;
  int opened_ = 0;
  unsigned gear_ = 0, profile_ = 0, switch_ = 0, trash_ = 0, plus_ = 0;
};

// The overlay's content: black at alpha 200 over the section, the title and its text
// centred on it. When the daemon's token socket refused this user, the title says so
// and the text is the daemon's reason.
std::function<void(Rect)> CreateConfigDisabledOverlay(ConfigApp& app);

}  // namespace vantle::gui
