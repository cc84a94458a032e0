// One tray per user: an exclusive flock on "vantle-agent-gui.lock" in XDG_RUNTIME_DIR
// (when set and not empty), else in TMPDIR, else "vantle-agent-gui-<uid>.lock" in the
// shared temporary directory. The file is opened without following links, created 0600,
// and used only when it is a regular file of this user: a planted link or another user's
// file means running without a lock, as when no file opens. The holder writes its PID
// and a newline into it. A crashed holder's file does not block: the lock, not the
// file, counts.
//
// Thread safety: one SingleInstance per process, used from the entry's thread.
#pragma once

#include <string>
#include <string_view>

namespace vantle::gui {

std::string GetLockFilePath(std::string_view sharedDir = "/tmp");

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance() { Cleanup(); }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process may go on: it holds the lock, or no usable lock file could
  // be opened; false when another instance holds it.
  bool Check(const std::string& path);
  bool Held() const { return fd_ >= 0; }
  // Releases the lock and closes the file (the file stays).
  void Cleanup();

 private:
  int fd_ = -1;
};

}  // namespace vantle::gui
