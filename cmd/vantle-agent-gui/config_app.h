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
#include "cmd/vantle-agent-gui/tray_menu.h"

namespace vantle::gui {

class UiLoop;

struct ProcessingOverlay {
  bool visible = false;
  std::string message = "Processing... Please wait";
  bool spinning = false;
};

struct ConfigApp {
  UiLoop* ui = nullptr;          // the window and its UI thread
  DaemonLink* link = nullptr;    // the only way to the daemon
  TrayMenu* trayMenu = nullptr;  // null without a status-bar menu

  // Service state (the full tracking with its hysteresis fills these).
  std::atomic<bool> serviceRunning{false};
  std::atomic<bool> initialStatusCheck{true};
  std::atomic<int> failedStatusChecks{0};
  // The periodic check is entered from the first check, the ticker and the window
  // requests; one run at a time.
  std::mutex statusCheckMutex;

  // Built hidden; shown over the whole window during long operations. UI thread only.
  ProcessingOverlay processing;

  // Quit asks the daemon to disconnect first, when this is filled.
  std::function<void(ConfigApp&)> disconnectBeforeQuit;
  // Runs one status check, under statusCheckMutex. Filled with the plain daemon check
  // until the full status tracking replaces it.
  std::function<void(ConfigApp&)> statusCheck;
};

// Runs the status check under its mutex; a failure that escapes it is contained.
void UpdateServiceStatusFromCheck(ConfigApp& app);

}  // namespace vantle::gui
