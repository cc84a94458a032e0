// The host's processes as /proc shows them: who runs which executable, and the start
// time that tells a process apart from a later one given the same pid.
//
// Every function reads /proc afresh and keeps no state; all may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace vantle::platform {

struct ProcessInfo {
  pid_t pid = 0;
  std::string exe;  // the executable's path as /proc/<pid>/exe links it
};

// Every process whose executable path can be read. Processes that end during the walk,
// kernel threads and zombies (no executable) are left out. Fails only when /proc itself
// cannot be read.
util::Result<std::vector<ProcessInfo>> ListProcesses();

// What /proc/<pid>/stat says of a process: its state letter ("R", "S", "Z", ...) and
// its start time in clock ticks since boot (field 22), which together with the pid
// names one process for its whole life. None when there is no such process.
struct ProcessStat {
  char state = '?';
  std::uint64_t start_time = 0;
};
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

// The start time of `pid` while it runs; none when there is no such process or it has
// already exited (a zombie waiting for its parent counts as exited).
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// Waits until one of `pids` exits or `timeout` passes, whichever comes first (poll on
// process descriptors). Returns early, with no error, for a pid that no longer exists.
// Where process descriptors are not available this is a plain timed wait.
void WaitAnyExit(std::span<const pid_t> pids, std::chrono::milliseconds timeout);

}  // namespace vantle::platform
