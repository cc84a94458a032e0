// One daemon per root: an exclusive flock on a file in the run directory, held for the
// life of the process (the kernel releases it when the process ends, however it
// ends). The holder writes its process id into the file, so a second daemon can name
// it.
#pragma once

#include <string>

#include "util/result.h"

namespace vantle::daemon {

inline constexpr const char* kInstanceLockFile = "vantle-agent-daemon.lock";

// Takes the lock on `path` (created when missing) and records this process's id in
// it. When another process holds it, nothing is written and the error is
// "another daemon is running (pid N)". The lock stays held until the process ends.
util::Status AcquireInstanceLock(const std::string& path);

}  // namespace vantle::daemon
