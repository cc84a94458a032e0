// The tray's own log file: whole lines "Mon D HH:MM:SS localhost VantleAgentGUI[pid]
// [LEVEL]: message" appended to "$XDG_STATE_HOME/vantle-agent/vantle-agent-gui.log"
// (else "~/.local/state/vantle-agent/vantle-agent-gui.log"), created 0600 in a 0700
// directory; when that cannot be written the line goes to stderr. The tray never writes
// into the daemon's root-owned log.
//
// Thread safety: WriteGUILog holds one lock for the whole write, so lines never
// interleave. LogThrottle is safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace vantle::gui {

// The log file's path, or "" when neither XDG_STATE_HOME nor HOME names a directory.
std::string GuiLogPath();

// One line, newline included, for `message` at `level` ("INFO", "WARN") written at `at`.
std::string FormatGuiLogLine(std::string_view level, std::string_view message, util::WallTime at, int pid);

void WriteGUILog(std::string_view level, std::string_view message);

// `text` in double quotes with backslash escapes, as the log lines quote URLs and paths.
std::string QuoteText(std::string_view text);

// Drops a line whose key equals the last admitted key within 30 s of it.
class LogThrottle {
 public:
  explicit LogThrottle(const util::Clock& clock) : clock_(clock) {}
  bool Admit(const std::string& key);
  // Forgets the last key, so the next line of any key is written.
  void Forget();

 private:
  const util::Clock& clock_;
  std::mutex mu_;
  std::string lastKey_;
  util::MonoTime lastLog_{};
};

}  // namespace vantle::gui
