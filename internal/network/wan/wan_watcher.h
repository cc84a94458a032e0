// The WAN watcher of a plane: keeps the plane on the network it came up on.
//
// Every 10 s it looks at the highest-priority WAN interface and its IPv4 address: a
// change of either restarts the plane; five failed readings in a row disable it and
// the first tick that reads a WAN enables it again; a relay loop's restart request
// restarts it (not in intranet mode). While the wake record reports a recent wake it
// only resets its failure count. Each plane runs one for the life of the process.
//
// Every restart reads the toggle generation before its disable and enables again only
// while it is unchanged, so a user's toggle always wins.
//
// Thread safety: a WanWatcher is one task's (not thread safe).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/system/wake/wake.h"
#include "util/result.h"

namespace vantle::network {

inline constexpr std::chrono::seconds kWanWatchInterval{10};
inline constexpr int kWanFailuresBeforeDisable = 5;

// The host's WAN as the watcher reads it; empty members: wan.h's readers.
struct WanSource {
  std::function<util::Result<std::string>()> highestPriorityWAN;
  std::function<util::Result<std::string>(std::string_view iface)> interfaceIpv4;
};

// What the watcher asks of its plane.
class WatchedPlane {
 public:
  virtual ~WatchedPlane() = default;
  // A plane is there and enabled.
  virtual bool Enabled() = 0;
  virtual util::Status SetStatus(std::string_view status) = 0;
  // A background retry of an enable that gave up: whether one is pending and still
  // wanted, and one turn of it (which retries when it is due).
  virtual bool RecoveryPending() { return false; }
  virtual void RecoveryTurn() {}
};

struct WanWatchEnv {
  // The plane's name as its lines carry it ("dataplane", "controlplane"): their
  // module, and the word in their texts.
  std::string_view plane;
  std::string_view fn = "check_highest_priority_wan_change";
  std::string_view detectFn = "check_highest_priority_wan_change";  // the WAN reading and failure lines
  std::shared_ptr<WatchedPlane> control;                            // required
  WanSource wan;
  const std::atomic<uint64_t>* toggleGeneration = nullptr;  // null: the process-wide one
  util::WakeMonitor* wake = nullptr;                        // null: the process-wide one
  std::function<bool()> intranetMode;                       // null: the configuration's enable_intranet_mode
  std::function<bool()> takeRelayRestart;                   // required: the plane's relay loop's request, taken back
};

// The watcher's state and one tick of it.
class WanWatcher {
 public:
  explicit WanWatcher(WanWatchEnv env);
  void Tick();

  struct RestartLines;  // the lines of one kind of restart

 private:
  bool ReadWAN(std::string& name, std::string& addr);
  void Reenable();
  // Disables and, unless the user toggled meanwhile, enables again. A failed step
  // leaves a re-enable pending.
  void Restart(const RestartLines& lines);
  uint64_t Generation() const { return toggle_->load(); }
  std::string Text(std::string_view pattern) const;

  WanWatchEnv env_;
  const std::atomic<uint64_t>* toggle_;
  util::WakeMonitor& wake_;
  int failures_ = 0;
  bool suppressionLogged_ = false;
  bool reenablePending_ = false;
  uint64_t referenceGeneration_ = 0;
  std::string lastWAN_;
  std::string lastWANAddr_;
};

// Runs `tick` (a watcher's) every kWanWatchInterval on a task of its own for the life
// of the process; `afterTick` (the test node) is told when each tick has ended.
void RunWanWatcher(std::function<void()> tick, std::function<void()> afterTick);

}  // namespace vantle::network
