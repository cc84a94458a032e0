/*
 * Formats log lines and appends them to a per-user file, falling back to stderr. WriteGUILog works
 * out the path and opens the file afresh for each line, so no descriptor is kept between calls.
 * Quoting and throttling are separate helpers that callers apply before writing.
 */
#include "cmd/vantle-agent-gui/gui_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "util/file.h"

namespace vantle::gui {

namespace {

constexpr auto kThrottleWindow = std::chrono::seconds(30);
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Built on first use, so logging works even during static initialisation.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::string NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}

}  // namespace

std::string GuiLogPath() {
  std::string base = NonEmptyEnv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored in favour of HOME, so the log never depends on the
  // working directory.
  if (base.empty() || base.front() != '/') {
    const std::string home = NonEmptyEnv("HOME");
    if (home.empty()) return "";
    base = home + "/.local/state";
  }
  return base + "/vantle-agent/vantle-agent-gui.log";
}

std::string FormatGuiLogLine(std::string_view level, std::string_view message, util::WallTime at, int pid) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{} {} {:02}:{:02}:{:02} localhost VantleAgentGUI[{}] [{}]: {}\n", kMonths[tm.tm_mon],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, pid, level, message);
}

void WriteGUILog(std::string_view level, std::string_view message) {
  const std::string line = FormatGuiLogLine(level, message, std::chrono::system_clock::now(), ::getpid());
  std::lock_guard lock(LogMutex());
  const std::string path = GuiLogPath();
  int fd = -1;
  if (!path.empty()) {
    const std::string dir = path.substr(0, path.rfind('/'));
    if (util::MakeDirs(dir, 0700).ok()) {
      // O_NOFOLLOW makes the open fail when the log file itself is a symlink, and the line then
      // goes to stderr.
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
  }
  if (fd >= 0) {
    // A short write counts as a failure, so the whole line is repeated on stderr.
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (whole) return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up do not compare as below 0x20 and pass through unescaped.
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool LogThrottle::Admit(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  // Dropped lines do not renew the window: one key at 0, 10, 20 and 30 s is admitted at 0 and 30.
  // Alternating keys all pass, as does an empty key.
  if (!lastKey_.empty() && key == lastKey_ && now - lastLog_ < kThrottleWindow) return false;
  lastKey_ = key;
  lastLog_ = now;
  return true;
}

void LogThrottle::Forget() {
  std::lock_guard lock(mu_);
  // Clearing the key is enough, since Admit ignores the stored time when it is empty.
  lastKey_.clear();
}

}  // namespace vantle::gui
