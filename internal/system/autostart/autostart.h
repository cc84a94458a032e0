// The tray application's start at graphical login, and stopping running tray
// applications before an update replaces them.
//
// The autostart entry is the XDG autostart file GuiAutostartFile()
// ("/etc/xdg/autostart/vantle-agent-gui.desktop"), which every desktop session reads at
// login; the daemon writes or removes it and never starts the program itself. Log
// lines carry the field module "system".
//
// Thread safety: every function may be called from any thread; calls that write the
// autostart file at the same time leave one of the complete texts.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"
#include "platform/process.h"
#include "util/result.h"

namespace vantle::system {

// The autostart entry that starts `program` at login (the whole file, ending with a
// line feed). The path is written as the desktop-entry format wants it quoted; a path
// with a control character cannot be written and fails.
util::Result<std::string> GUIAutostartEntry(std::string_view program);

// enable: installLaunchAgent, otherwise removeLaunchAgent.
util::Status SetGUIAutoStart(bool enable);

// Writes the entry for GuiProgram() into GuiAutostartFile() (created 0644 with its
// directory; an existing file is truncated and keeps its permissions). Failure:
// "failed to write LaunchAgent plist: <cause>".
util::Status installLaunchAgent();

// Deletes the entry; nothing happens when it is absent. Failure: "failed to remove
// LaunchAgent plist: <cause>".
util::Status removeLaunchAgent();

// Processes of the host, other than this one, whose executable path equals one of
// `paths` exactly. Empty when `paths` is empty or the process list cannot be read.
std::vector<platform::ProcessInfo> findGUIProcesses(std::span<const std::string> paths);

// How stopGUIBeforeUpdate waits: a new search at least every `poll`, SIGKILL for what
// is left once `grace` has passed since the SIGTERMs.
struct GUIStopTiming {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds grace{5000};
};

// What stopping the tray applications found: whether one was running, and how to
// start each again (a process whose details could not be read is stopped all the same
// but cannot be restarted).
struct StoppedGUI {
  bool was_running = false;
  std::vector<platform::ProcessLaunch> launches;
};

// Sends SIGTERM to every running tray application (executable GuiProgram(), or
// `paths` when given), waits for them to quit and kills what is still running after
// the grace time. Logs to `log`.
StoppedGUI stopGUIForUpdate(const logger::Entry& log, std::span<const std::string> paths = {},
                            GUIStopTiming timing = {});
// The same, returning only whether one was running.
bool stopGUIBeforeUpdate(const logger::Entry& log, std::span<const std::string> paths = {},
                         GUIStopTiming timing = {});

// Starts the tray applications that stopGUIForUpdate stopped again, each as its user
// with its arguments and environment, after an update that did not install. Logs
// each start ("Restarted GUI process after the failed update (pid N)") or failure
// ("Failed to restart GUI process %s", the error as a field) to `log`.
void restartGUIAfterFailedUpdate(const logger::Entry& log, std::span<const platform::ProcessLaunch> stopped);

}  // namespace vantle::system
