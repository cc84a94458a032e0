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

// What starting a process again as it was started takes: its argument vector and
// initial environment (as /proc shows them), working directory and real user and
// groups. `exe` is the program to run; ReadProcessLaunch fills it from /proc/<pid>/exe.
struct ProcessLaunch {
  std::string exe;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
// Fails when the process is gone or its details cannot be read.
util::Result<ProcessLaunch> ReadProcessLaunch(pid_t pid);

// Starts `l.exe` with `l.argv` and `l.env` as l's user and groups, in a session of its
// own, working directory `l.cwd` ("/" when that is gone), standard streams on
// /dev/null, default signal handling, no descriptor of ours. It is not our child (it
// is started through an intermediate process that exits at once), so nobody has to
// wait for it. Returns its pid once the program has been executed; a failed exec is
// the error.
util::Result<pid_t> StartDetachedAs(const ProcessLaunch& l);

// Waits until one of `pids` exits or `timeout` passes, whichever comes first (poll on
// process descriptors). Returns early, with no error, for a pid that no longer exists.
// Where process descriptors are not available this is a plain timed wait.
void WaitAnyExit(std::span<const pid_t> pids, std::chrono::milliseconds timeout);

}  // namespace vantle::platform
