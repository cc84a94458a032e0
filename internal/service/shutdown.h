// The daemon's shutdown: the process-wide shutting-down flag and the steps the signal
// task runs once.
//
// Once the flag is set, start-up queues no boot toggle and binds no server, and the
// toggle applies no enable. Shutdown() then disables the data plane and the control
// plane in parallel and waits for both; if an enable was being applied when the flag
// was set, it waits for that application to end and disables both again, so no plane
// is left enabled. Last it runs the event-socket stop step (its stop flag and listener),
// which the module that serves the socket installs.
//
// Thread safety: every function may be called from any thread; Shutdown runs its
// steps once (later calls return at once).
#pragma once

#include <functional>

namespace vantle::service {

// True once BeginShutdown (or Shutdown) has run.
bool ShuttingDown();
// Sets the flag; true for the one call that set it.
bool BeginShutdown();

// The event socket's stop step: sets its stop flag and closes its listener. Replaces
// the step installed before.
void SetEventSocketStop(std::function<void()> stop);

// BeginShutdown, both planes disabled in parallel, then the event-socket stop step.
// The caller logs around it and ends the process.
void Shutdown();

// The toggle's side of the flag (internal to the module and its tests): an enable is
// applied only between EnterEnable returning true and LeaveEnable.
bool EnterEnable();
void LeaveEnable();

}  // namespace vantle::service
