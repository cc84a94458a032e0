// The main window's view: the header (status indicator, version) and the toggle bar with
// the Connect switch and its "On"/"Off" text, the Neighbors section with the neighbour
// table under the overlay shown while the daemon does not answer, and the shared dialogs,
// kept as a stack so that a second dialog waits under the first instead of replacing it.
// UI thread only, except Sink() and StatusViewOn(), whose calls post to the UI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/vantle-agent-gui/config_app.h"
#include "cmd/vantle-agent-gui/device_auth_view.h"
#include "cmd/vantle-agent-gui/status_tracking.h"
#include "cmd/vantle-agent-gui/widgets/widgets.h"
#include "cmd/vantle-agent-gui/window_flows.h"

namespace vantle::gui {

inline constexpr const char* kAppVersion = "1.1.10";

class MainWindow {
 public:
  MainWindow(ConfigApp& app, WidgetHost& host);

  void Draw();

  void ShowError(const std::string& text);
  void ShowInfoAndCopy(const std::string& title, const std::string& value);
  void ShowProfileDialog(const std::string& message);
  void ShowInfo(const std::string& title, const std::string& text);
  void ShowProcessing(const std::string& message);
  void HideProcessing();
  // Both switches' states and texts from the daemon's toggle.
  void SetToggleState(bool connect, bool connectOnBoot);
  // The selector's options and choice from a loaded profile list.
  void SetProfiles(const ProfileSelection& selection);

  // The flows' view of this window; each call is posted to the UI thread.
  WindowSink Sink();
  // The status tracking's view of this window and of the menu's status item; each call
  // is posted to the UI thread.
  StatusView StatusViewOn();

  // The status faces (UI thread).
  void PaintRunning(bool running);
  void RenderReading(const StatusReading& reading);
  void ShowConnecting();
  void ShowOffline();
  // Replaces the data-plane status whole; the frame that follows draws it.
  void SetStatusData(const StatusData& data);

  // What the overlay over the Neighbors section shows while the daemon does not answer;
  // nothing until the settings form brings its own.
  std::function<void(Rect)> disabledOverlayContent;
  // The NAT Type Detect and Settings buttons' actions, filled by the NAT check and the
  // settings dialog; a tap does nothing until then. Device Auth opens its own dialog.
  std::function<void()> onNatTypeDetect, onSettings;
  // A modal of its own drawn over the window (the settings dialog); while it shows, the
  // window beneath takes no taps.
  std::function<bool()> modalShown;
  std::function<void(InputFrame&)> drawModal;

 private:
  struct Dialog {
    std::string title, text, button;
    float minW = 300, minH = 80;
    int id = 0;
    unsigned icon = 0;  // a texture over the message (the profile dialog's), freed on dismiss
  };
  void DrawDialogs();
  float DrawNodeInfo(InputFrame& in, float x, float y, float h);
  // The value at the moment of the tap; an empty one opens nothing.
  void CopyValue(const std::string& title, std::string StatusData::*field);
  void OnConnect(bool on);
  void OnSwitchProfile();
  void DrawProfileSelector(InputFrame& in, float x, float y, float h, bool blocked);
  void DrawNeighbours(InputFrame& in, Rect area);

  // The table's column widths, set by the resizable layout.
  struct Columns final : ColumnTable {
    float widths[kTableColumns] = {58, 96, 110, 80, 70, 80, 80};
    void SetColumnWidth(int column, float width) override { widths[column] = width; }
    void Refresh() override {}
  };
  // A dot cell and the content last given to it (setters run only on a change, since
  // each asks for a frame).
  struct DotCell {
    TableStatusCell cell;
    TableCell applied;
  };

  ConfigApp& app_;
  StatusIndicator status_;
  ToggleSwitch connect_;
  std::string connectText_ = "Off";
  std::vector<std::string> profileNames_;
  std::string profileCurrent_;
  int profileChoice_ = -1;
  bool profileOpen_ = false;
  ClickableLabel deviceValue_, ipValue_, idValue_;
  TooltipIconButton switchProfile_;
  TooltipIconButton natDetect_, settings_;
  std::vector<Dialog> dialogs_;
  int nextDialog_ = 0;
  DeviceAuthView deviceAuth_;
  WidgetHost& host_;
  Columns columns_;
  ResizableTableLayout tableLayout_{&columns_};
  std::vector<DotCell> dotCells_;  // two per neighbour row: status and quality
  BlockingOverlay disabled_;
};

}  // namespace vantle::gui
