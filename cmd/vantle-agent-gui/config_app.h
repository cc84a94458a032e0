// ConfigApp: the one record of the tray's state, made once by the entry and handed to
// every operation. Widgets belong to the UI thread; the flags and counters that tasks
// read are atomics or sit under the named mutex.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/vantle-agent-gui/daemon_link.h"
#include "cmd/vantle-agent-gui/neighbour_data.h"
#include "cmd/vantle-agent-gui/toggle_requests.h"
#include "cmd/vantle-agent-gui/tray_menu.h"

namespace vantle::gui {

class UiLoop;
class DeviceAuth;

struct ProcessingOverlay {
  bool visible = false;
  std::string message = "Processing... Please wait";
  bool spinning = false;
};


struct ConfigApp {
  UiLoop* ui = nullptr;          // the window and its UI thread
  DaemonLink* link = nullptr;    // the only way to the daemon
  DaemonRequests* requests = nullptr;  // the toggle and profile requests on `link`
  TrayMenu* trayMenu = nullptr;  // null without a status-bar menu

  // Service state (the full tracking with its hysteresis fills these).
  std::atomic<bool> serviceRunning{false};
  std::atomic<bool> initialStatusCheck{true};
  std::atomic<int> failedStatusChecks{0};
  // The periodic check is entered from the first check, the ticker and the window
  // requests; one run at a time.
  std::mutex statusCheckMutex;

  // The daemon's connect and connect-on-boot states as last loaded; read by tasks (Quit
  // keeps connect-on-boot as it is), so they are atomics rather than widget state.
  std::atomic<bool> connectOn{false};
  std::atomic<bool> connectOnBoot{false};
  // Hands a loaded toggle to the window's switches (posted to the UI thread).
  std::function<void(const ServiceToggleState&)> loadToggle;
  // Reloads the header's profile selector (blocks on the daemon; tasks only).
  std::function<void()> refreshProfiles;

  // Written by the status socket's task, read by the header.
  std::mutex statusDataMutex;
  StatusData currentStatusData;

  // Built hidden; shown over the whole window during long operations. UI thread only.
  ProcessingOverlay processing;

  // The device-authorisation state and the Device Auth button's face.
  DeviceAuth* deviceAuth = nullptr;

  // Quit asks the daemon to disconnect first, when this is filled.
  std::function<void(ConfigApp&)> disconnectBeforeQuit;
  // Runs one status check, under statusCheckMutex. Filled with the plain daemon check
  // until the full status tracking replaces it.
  std::function<void(ConfigApp&)> statusCheck;
};

// Runs the status check under its mutex; a failure that escapes it is contained.
void UpdateServiceStatusFromCheck(ConfigApp& app);

// Reads the daemon's toggle and keeps its two states; a failed read changes nothing.
void LoadServiceToggleState(ConfigApp& app);
// Quit's disconnect: the toggle off, connect-on-boot kept; its outcome is not looked at.
void DisconnectBeforeQuit(ConfigApp& app);

}  // namespace vantle::gui
