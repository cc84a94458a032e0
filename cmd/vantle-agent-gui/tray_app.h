// The tray's entry: the single-instance lock, the window, the status-bar menu, the
// background tasks and the quit path.
#pragma once

#include <chrono>

#include "cmd/vantle-agent-gui/device_auth.h"
#include "cmd/vantle-agent-gui/status_tracking.h"
#include "cmd/vantle-agent-gui/toggle_requests.h"
#include "cmd/vantle-agent-gui/ui_loop.h"
#include "cmd/vantle-agent-gui/version_update.h"

namespace vantle::gui {

struct TrayOptions {
  UiOptions ui;
  std::chrono::milliseconds firstCheckDelay{500};
  std::chrono::milliseconds checkPeriod{5000};
  std::chrono::milliseconds showPollPeriod{500};
  DeviceAuthTimings deviceAuth;
  ToggleWaits toggle;
  StatusTimings status;
  VersionUpdateTimings update;
};

// Runs the program; the process's exit status (0 also when another instance runs).
int RunTray(const TrayOptions& options);

}  // namespace vantle::gui
