#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/service/service.h"
#include "internal/service/shutdown.h"

namespace vantle::service {
namespace {

// The flag and the enables being applied, under one lock: an enable either starts
// before the flag is set (and is then waited for) or is never applied.
struct ShutdownState {
  std::mutex mu;
  std::condition_variable enablesDone;
  bool shuttingDown = false;
  int enablesInFlight = 0;
  std::function<void()> stopEventSocket;
  std::once_flag once;
};
ShutdownState& State() {
  static auto* s = new ShutdownState;
  return *s;
}

void DisableBoth(const Environment& env) {
  std::thread dp([&] {
    if (env.dataPlane) (void)env.dataPlane->SetStatus(kDisable, false);
  });
  if (env.controlPlane) env.controlPlane->Disable();
  dp.join();
}

}  // namespace

bool ShuttingDown() {
  std::lock_guard lock(State().mu);
  return State().shuttingDown;
}

bool BeginShutdown() {
  std::lock_guard lock(State().mu);
  if (State().shuttingDown) return false;
  State().shuttingDown = true;
  return true;
}

bool EnterEnable() {
  std::lock_guard lock(State().mu);
  if (State().shuttingDown) return false;
  ++State().enablesInFlight;
  return true;
}

void LeaveEnable() {
  std::lock_guard lock(State().mu);
  if (--State().enablesInFlight == 0) State().enablesDone.notify_all();
}

void SetEventSocketStop(std::function<void()> stop) {
  std::lock_guard lock(State().mu);
  State().stopEventSocket = std::move(stop);
}

void Shutdown() {
  ShutdownState& s = State();
  std::call_once(s.once, [&s] {
    bool enabling = false;
    {
      std::lock_guard lock(s.mu);
      s.shuttingDown = true;
      enabling = s.enablesInFlight > 0;
    }
    const Environment env = CurrentEnvironment();
    // The disables also end an enable in progress (a plane drops an enable that is no
    // longer wanted), so the wait below is short.
    DisableBoth(env);
    if (enabling) {
      std::unique_lock lock(s.mu);
      s.enablesDone.wait(lock, [&s] { return s.enablesInFlight == 0; });
      lock.unlock();
      // That enable may have reached a plane after its disable.
      DisableBoth(env);
    }
    std::function<void()> stop;
    {
      std::lock_guard lock(s.mu);
      stop = s.stopEventSocket;
    }
    if (stop) stop();
  });
}

}  // namespace vantle::service
