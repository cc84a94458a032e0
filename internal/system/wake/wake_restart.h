// The guarded restart of a plane after a wake: disable, then enable again, at most one
// at a time and at most once per 30 s, and never re-enabling once the user toggled the
// service after the restart began. Each plane has one, with its own lines.
//
// Thread safety: Run may be called from any thread (it blocks for the restart).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/system/wake/wake.h"
#include "util/result.h"

namespace vantle::util {

inline constexpr std::chrono::seconds kWakeRestartMinInterval{30};

// The lines of one plane's restart, logged under its module and fn.
struct WakeRestartLines {
  std::string_view module;
  std::string_view fn;
  const char* inProgress;
  const char* withinMinInterval;
  const char* notEnabled;
  const char* restarting;  // Info, with detected_gap
  const char* toggled;
  const char* done;
  const char* disableFailed;  // Error
  const char* enableFailed;   // Error
};

struct WakeRestartEnv {
  WakeRestartLines lines;
  std::function<bool()> enabled;                               // a plane runs and is enabled
  std::function<Status(std::string_view status)> setStatus;    // "disable", "enable"
  const std::atomic<uint64_t>* toggleCount = nullptr;          // required: the counter a toggle moves
  Clock* clock = nullptr;                                      // null: the system clock
  WakeMonitor* wake = nullptr;                                 // null: the process-wide one
};

class WakeRestart {
 public:
  explicit WakeRestart(WakeRestartEnv env);
  // The restart, on the caller's thread; a throw inside is logged and swallowed.
  void Run();

 private:
  void Guarded();

  WakeRestartEnv env_;
  Clock& clock_;
  WakeMonitor& wake_;
  std::atomic<int32_t> wakeRestartInProgress{0};
  std::atomic<int64_t> lastWakeRestart{0};  // ns since 1970 of the last completed restart; 0: never
};

}  // namespace vantle::util
