// The service toggle: the user's one switch for the whole agent. "On" enables the
// control plane and then the data plane, "off" disables both in parallel, and each
// toggle also writes or removes the tray application's autostart entry.
//
// The wanted state is stored in the profile's "service_toggle" row before it is
// applied. setToggleAsync queues it for one worker task in which the latest request
// wins (a request not yet taken is replaced); SetToggle applies it on the caller's
// thread and stores it after. Every application to the planes is serialised by the
// toggle lock, so a SetToggle and the worker never apply at once; the worker's queue is
// guarded by a second lock, and no thread holds both.
//
// Every user toggle (init false) counts in model/toggle_counters.h and drops a
// control-plane restart scheduled after a wake, before it is stored.
//
// Once the daemon is shutting down (shutdown.h) no enable is applied: a toggle that
// asks for one only disables and sets the autostart.
//
// The planes, the autostart writer and the control-plane status are reached through
// Environment; the daemon installs the real ones (planes.h), tests install fakes.
//
// Thread safety: every function may be called from any thread that may block (never
// an executor job: SetToggle and the worker wait for whole plane enables).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/management.h"
#include "util/result.h"

namespace vantle::service {

// A plane as the toggle switches it.
class Plane {
 public:
  virtual ~Plane() = default;
  // "enable" or "disable"; `init` is the daemon's start-up (or profile-switch) mode.
  // The control plane reports no result and always succeeds.
  virtual util::Status SetStatus(std::string_view status, bool init) = 0;
  // Disables the plane; a teardown never fails.
  virtual void Disable() = 0;
};
using PlanePtr = std::shared_ptr<Plane>;

// What the toggle calls outside itself. Empty members do nothing (a null plane counts
// as switched at once; no status texts read as offline).
struct Environment {
  PlanePtr controlPlane;
  PlanePtr dataPlane;
  // Writes (true) or removes (false) the tray application's autostart entry.
  std::function<util::Status(bool enable)> setGUIAutoStart;
  // Drops a control-plane restart scheduled after a wake.
  std::function<void()> cancelWakeRestart;
  // The status texts of the control plane's neighbour entries, in order.
  std::function<std::vector<std::string>()> controlPlaneLinkTexts;
};
void SetEnvironment(Environment env);
Environment CurrentEnvironment();

// Applies the toggle now (under the toggle lock), then stores it. A data-plane error
// of a toggle without `init` is returned and nothing is stored.
util::Status SetToggle(bool enable, bool enableOnBoot, bool init);

// Stores the toggle and queues it for the worker; returns at once. A store error is
// returned and nothing is queued. Also clears the last error.
util::Status setToggleAsync(bool enable, bool enableOnBoot, bool init);

// The stored toggle as GET "/api/v1/service/toggle" reads it.
struct StoredToggle {
  model::service::ServiceToggleOutput output;  // both flags on when no row is read
  util::Error error;                           // the database error, none when read
  bool noRow = false;                          // the table has no live row
};
StoredToggle GetToggle();

struct ToggleOpStatus {
  bool pending = false;  // the worker runs or a request is queued
  std::string lastError;
};
ToggleOpStatus GetToggleOpStatus();

// Queues the toggle of the daemon's start from the stored enable_on_boot B (no row: B
// on) as setToggleAsync(B, B, B). A database error other than "no row" is logged and
// queues nothing, as does a start that is already shutting down. Logs its own lines.
void QueueBootToggle();

// Connected: at least one neighbour entry of the control-plane status whose text is
// neither empty nor "offline".
model::service::ServiceStatus GetStatus();
// "Service-GetStatus" of the event socket: {"status": GetStatus().Status}; `data` is
// not read.
std::map<std::string, bool> EventGetStatus(std::string_view data);

// The texts the toggle writes, for callers that check them.
inline constexpr std::string_view kEnable = "enable";
inline constexpr std::string_view kDisable = "disable";

// Tests: waits until the worker is idle (no request queued or applied).
void WaitToggleIdle();

// Runs `fn` under the lock every toggle is applied under, so that no toggle switches
// the planes meanwhile (a restart for a new tunnel port, say). `fn` must not toggle.
void WithToggleLock(const std::function<void()>& fn);

}  // namespace vantle::service
