// Wake detection: notices that the machine slept and runs the hooks that other
// components registered, so they can drop state the sleep made stale (cached WAN
// interface, peer connections, tunnel address).
//
// The detector ticks every 2 s on the monotonic clock. A suspend stops the monotonic
// clock and the ticker with it while the wall clock keeps running, so the first tick
// after a wake sees more than 47 s of wall-clock time since the previous one. Such a
// tick is reported as a wake with the source "wall_clock_gap" and that gap; a wall
// clock set ahead by more than 47 s counts too, one set back never does.
//
// A wake is accepted at most once per 120 s of wall-clock time (NotifyWakeEvent), and
// the detector itself stays quiet until 120 s of regular ticks have followed the
// wake it reported. For 45 s after an accepted wake, RecentlyWoken() holds: the
// planes' WAN watchers hold back their own failure handling while recovery runs.
//
// Hooks run on the detector's thread, one after another in registration order, so
// they must return quickly (start a task or schedule work). A hook that throws is
// logged at warning with its registration index and the next hook runs.
//
// Thread safety: every function may be called from any thread. Each field of the
// wake record is atomic on its own: a reader may see fields of two different wakes
// while a wake is being recorded; hooks run after every field is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock.h"

namespace vantle::util {

inline constexpr std::chrono::seconds wakeTickInterval{2};
inline constexpr std::chrono::seconds wakeJumpThreshold{45};
inline constexpr std::chrono::seconds wakeSuppressWindow{45};
inline constexpr std::chrono::seconds wakeBurstStableDuration{120};
inline constexpr const char* kWakeSourceWallClockGap = "wall_clock_gap";

// The wake record and the hook list. One process-wide instance serves the free
// functions below; tests build their own on a ManualClock.
class WakeMonitor {
 public:
  explicit WakeMonitor(Clock& clock = SystemClock());
  WakeMonitor(const WakeMonitor&) = delete;
  WakeMonitor& operator=(const WakeMonitor&) = delete;

  // Appends a hook; an empty one is ignored. `name` only labels its log line.
  void RegisterOnWake(std::function<void()> hook, std::string name = "");
  // Records a wake and runs the hooks, unless one was accepted less than 120 s ago on
  // the wall clock (then nothing changes and false is returned).
  bool NotifyWakeEvent(const std::string& source, Duration gap);

  bool RecentlyWoken() const;
  std::string WakeRecoverySuppressionSource() const;  // "" outside the guard window
  Duration WakeRecoverySuppressionGap() const;       // 0 outside the guard window
  std::string LastWakeSource() const;
  Duration LastWakeGap() const;
  uint64_t WakeCount() const;

  Clock& clock() const { return clock_; }

 private:
  struct Hook {
    std::function<void()> fn;
    std::string name;
    size_t index;
  };
  void RunHooks();

  Clock& clock_;
  std::atomic<int64_t> last_wake_unix_ns_{0};
  std::atomic<int64_t> last_gap_ns_{0};
  std::atomic<uint64_t> count_{0};
  mutable std::mutex source_mu_;  // the source text is not a single word
  std::string last_source_;
  std::mutex notify_mu_;  // one acceptance decision at a time
  std::mutex hooks_mu_;
  std::vector<Hook> hooks_;
};

// The per-tick logic of the detector task, separate from its thread so tests can
// drive it with an injected clock. Not thread safe: one task owns it.
class WakeDetector {
 public:
  // The current readings become the previous tick.
  explicit WakeDetector(WakeMonitor& monitor);
  // One tick: compares the wall clock with the previous tick's and reports a wake.
  void Tick();

 private:
  WakeMonitor& monitor_;
  WallTime prev_wall_;
  bool emitted_ = false;
  MonoTime last_emitted_{};
  bool quiet_started_ = false;
  MonoTime quiet_start_{};
};

// The process-wide monitor on the system clock.
WakeMonitor& DefaultWakeMonitor();

void RegisterOnWake(std::function<void()> hook, std::string name = "");
// Starts the detector task on the first call; later calls do nothing.
void StartWakeDetector();
bool NotifyWakeEvent(const std::string& source, Duration gap);
bool RecentlyWoken();
std::string WakeRecoverySuppressionSource();
Duration WakeRecoverySuppressionGap();
std::string LastWakeSource();
Duration LastWakeGap();
uint64_t WakeCount();

}  // namespace vantle::util
