/*
 * Writes and removes the desktop entry that starts the GUI at login, and stops and restarts GUI
 * processes around an update. SetGUIAutoStart leads to one of two functions, which install or
 * remove the file. For an update, stopGUIForUpdate finds processes by executable path, records how
 * they were launched, sends SIGTERM and, once the grace time is over, SIGKILL. The launches it
 * returns are what restartGUIAfterFailedUpdate needs to bring the GUI back.
 */
#include "internal/system/autostart/autostart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/paths.h"
#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::system {
namespace {

logger::Entry SystemLog() { return logger::With({{"module", "system"}}); }

// Characters after which the desktop-entry format wants an Exec argument quoted.
constexpr std::string_view kReservedExecChars = " \t\"'\\><~|&;$*?#()`";

// Works in two passes, since one reserved character anywhere means that the whole argument is
// quoted and escaped. A path without any is returned bare, with just its percent signs doubled:
// /opt/50% becomes /opt/50%%.
util::Result<std::string> QuoteExecArgument(std::string_view arg) {
  std::string out;
  bool quote = false;
  for (char c : arg) {
    // A newline would end the Exec line and let the rest of the path be read as further keys. The
    // cast keeps UTF-8 bytes, negative where char is signed, from counting as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return util::Error::New("program path holds a control character");
    }
    if (kReservedExecChars.find(c) != std::string_view::npos) quote = true;
  }
  for (char c : arg) {
    if (c == '%') {
      out += "%%";  // field codes start with %
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (!quote) return out;
  // Inside a string value a backslash is itself written as "\\".
  std::string escaped;
  // For the path /a b$ the loop above gives /a b\$, this one /a b\\$, and the quotes go around
  // that.
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return "\"" + escaped + "\"";
}

util::Status WriteWhole(const std::string& path, std::string_view text) {
  std::error_code ec;
  // The error code is not looked at, because a directory that could not be made shows up as a
  // failed open.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  struct stat st{};
  // Asked before the open, which creates the file and would hide the difference.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  // O_NOFOLLOW makes the open fail on a symbolic link instead of emptying the file it points to.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return util::ErrnoError("open " + path, errno);
  // A new file gets 0644 whatever the umask; an existing one keeps its mode.
  if (!existed) (void)::fchmod(fd.get(), 0644);
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO; retrying it could loop
    // forever. Short writes just move off forward.
    if (n <= 0) return util::ErrnoError("write " + path, n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  // Checked because some file systems report a failed write only at close.
  if (fd.close() != 0) return util::ErrnoError("close " + path, errno);
  return {};
}

std::string JoinPids(const std::vector<platform::ProcessInfo>& procs) {
  std::string out;
  for (const auto& p : procs) {
    if (!out.empty()) out += ',';
    out += std::to_string(p.pid);
  }
  return out;
}

std::vector<pid_t> Pids(const std::vector<platform::ProcessInfo>& procs) {
  std::vector<pid_t> out;
  for (const auto& p : procs) out.push_back(p.pid);
  return out;
}

}  // namespace

util::Result<std::string> GUIAutostartEntry(std::string_view program) {
  VTRY_ASSIGN(const std::string exec, QuoteExecArgument(program));
  // The desktop session starts the entry at every graphical login (the counterpart of
  // a launch agent that runs at load, limited to graphical sessions).
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=VantleAgent\n"
         "Comment=VantleAgent tray application\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

util::Status SetGUIAutoStart(bool enable) { return enable ? installLaunchAgent() : removeLaunchAgent(); }

util::Status installLaunchAgent() {
  // The write runs only if the text could be built, so a path that cannot be quoted leaves an
  // existing entry untouched.
  util::Status st = GUIAutostartEntry(platform::GuiProgram()).and_then([](const std::string& text) {
    return WriteWhole(platform::GuiAutostartFile(), text);
  });
  if (!st.ok()) {
    SystemLog().Errorf("Failed to write LaunchAgent plist: {}", st.error());
    return util::Errorf("failed to write LaunchAgent plist: {}", st.error());
  }
  SystemLog().Info("GUI LaunchAgent installed successfully");
  return {};
}

util::Status removeLaunchAgent() {
  const std::string path = platform::GuiAutostartFile();
  struct stat st{};
  // An entry already gone counts as removed. lstat looks at the link itself, so a dangling
  // symbolic link is still found and unlinked.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (::unlink(path.c_str()) != 0) {
    const util::Error err = util::ErrnoError("remove " + path, errno);
    SystemLog().Errorf("Failed to remove LaunchAgent plist: {}", err);
    return util::Errorf("failed to remove LaunchAgent plist: {}", err);
  }
  SystemLog().Info("GUI LaunchAgent removed successfully");
  return {};
}

// Matches the whole executable path, not the name. The result is also empty when the processes
// cannot be listed.
std::vector<platform::ProcessInfo> findGUIProcesses(std::span<const std::string> paths) {
  std::vector<platform::ProcessInfo> out;
  if (paths.empty()) return out;
  auto procs = platform::ListProcesses();
  if (!procs.ok()) return out;
  const pid_t self = ::getpid();
  for (auto& p : *procs) {
    // Keeps a caller that runs from one of these paths from signalling itself.
    if (p.pid == self) continue;
    for (const auto& want : paths) {
      if (p.exe == want) {
        out.push_back(std::move(p));
        // p has been moved from, so it must not be compared again; this also keeps a path given
        // twice from listing a process twice.
        break;
      }
    }
  }
  return out;
}

StoppedGUI stopGUIForUpdate(const logger::Entry& log, std::span<const std::string> paths,
                            GUIStopTiming timing) {
  // Declared outside the if because paths is a span that may point into it until the function
  // returns.
  const std::vector<std::string> default_paths{platform::GuiProgram()};
  if (paths.empty()) paths = default_paths;

  StoppedGUI stopped;
  auto running = findGUIProcesses(paths);
  if (running.empty()) {
    log.Info("No GUI process running; nothing to stop before the update");
    return stopped;
  }
  stopped.was_running = true;
  for (const auto& p : running) {
    // Read while it runs: a failed update starts it again just as it was.
    if (auto launch = platform::ReadProcessLaunch(p.pid); launch.ok()) {
      launch->exe = p.exe;
      stopped.launches.push_back(std::move(*launch));
    } else {
      log.WithField({"error", launch.error()}).Warnf("GUI process {} cannot be restarted if the update fails", p.pid);
    }
  }
  // A failed signal is just logged; the loop below looks at the process list again to see who is
  // left.
  for (const auto& p : running) {
    if (::kill(p.pid, SIGTERM) != 0) {
      log.WithField({"error", util::Error::New(util::ErrnoText(errno))})
          .Warnf("Failed to signal GUI process {}", p.pid);
    }
  }
  log.Infof("Stopping GUI before the update (pids: {})", JoinPids(running));

  // Each wait ends early when a process exits, so one that quits at once is seen at once.
  const auto deadline = std::chrono::steady_clock::now() + timing.grace;
  for (;;) {
    running = findGUIProcesses(paths);
    if (running.empty()) return stopped;
    // Rounded up, so 0.4 ms left still gives a wait of 1 ms and the loop ends only once the
    // deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    // The wait never runs past the deadline: with a poll of 100 ms and 30 ms left it is 30 ms.
    platform::WaitAnyExit(Pids(running), std::min(timing.poll, left));
  }
  // Listed afresh, so that processes which quit during the last wait are not signalled.
  for (const auto& p : findGUIProcesses(paths)) {
    if (::kill(p.pid, SIGKILL) != 0) {
      log.WithField({"error", util::Error::New(util::ErrnoText(errno))})
          .Warnf("Failed to kill GUI process {}", p.pid);
    }
  }
  return stopped;
}

// Drops the recorded launches, so use stopGUIForUpdate where a restart may be needed.
bool stopGUIBeforeUpdate(const logger::Entry& log, std::span<const std::string> paths,
                         GUIStopTiming timing) {
  return stopGUIForUpdate(log, paths, timing).was_running;
}

// A launch that fails is logged and the next one is still tried.
void restartGUIAfterFailedUpdate(const logger::Entry& log, std::span<const platform::ProcessLaunch> stopped) {
  for (const auto& l : stopped) {
    auto pid = platform::StartDetachedAs(l);
    if (pid.ok()) {
      log.Infof("Restarted GUI process after the failed update (pid {})", *pid);
    } else {
      log.WithField({"error", pid.error()}).Warnf("Failed to restart GUI process {}", l.exe);
    }
  }
}

}  // namespace vantle::system
