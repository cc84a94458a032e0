/*
 * Switches the two planes on and off together and stores the choice in the database. SetToggle
 * applies in the caller's thread and stores afterwards; setToggleAsync stores first and leaves the
 * applying to a detached worker that takes the latest pending request. Both hold the toggle lock
 * while they touch the planes, whereas the pending request, the worker flag and the last error sit
 * under a separate operation lock. SetEnvironment has to come before the first toggle, since with
 * no planes set a toggle changes only the stored row.
 */
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/database/database.h"
#include "internal/database/tables.h"
#include "internal/logger/logger.h"
#include "internal/service/service.h"
#include "internal/service/shutdown.h"
#include "model/toggle_counters.h"

namespace vantle::service {
namespace {

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "service"}, {"fn", std::string(fn)}}); }

// Handed out as a copy, so a toggle keeps the environment it began with even if SetEnvironment
// replaces it meanwhile.
struct EnvSlot {
  std::mutex mu;
  Environment env;
};
EnvSlot& Env() {
  static auto* e = new EnvSlot;  // read by worker threads until the process ends
  return *e;
}

// The toggle lock: every application to the planes.
std::mutex& ToggleLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

struct ToggleOp {
  bool enable = false;
  bool enableOnBoot = false;
  bool init = false;
};

// The operation lock and what it guards.
struct OpState {
  std::mutex mu;
  std::condition_variable idle;
  // Holds one request at most: an off followed by an on, both queued during a running enable,
  // leaves just the on.
  std::optional<ToggleOp> pending;
  // Cleared in the same locked section that finds nothing pending, so a new request is either seen
  // by the running worker or starts another one.
  bool workerRunning = false;
  std::string lastError;
};
OpState& Ops() {
  static auto* s = new OpState;
  return *s;
}

// Runs before anything is stored or applied, so a request that fails later has still been counted.
void CountUserToggle(bool init, const Environment& env) {
  if (init) return;
  model::UserToggleCount.fetch_add(1);
  if (env.cancelWakeRestart) env.cancelWakeRestart();
  model::ToggleGeneration.fetch_add(1);
}

// A null plane counts as switched.
util::Status SetPlane(const PlanePtr& plane, std::string_view status, bool init) {
  return plane ? plane->SetStatus(status, init) : util::Status{};
}

// Runs under the toggle lock.
util::Status applyToggleCore(const Environment& env, bool enable, bool enableOnBoot, bool init) {
  if (enable && EnterEnable()) {
    (void)SetPlane(env.controlPlane, kEnable, false);
    // A shutdown that began meanwhile disables both; the data plane is not started.
    util::Status dp = ShuttingDown() ? util::Status{} : SetPlane(env.dataPlane, kEnable, init);
    // Has to precede the return below, or a failed enable would stay entered.
    LeaveEnable();
    // A failed data plane ends the toggle before the autostart step; with init set the failure is
    // dropped and the toggle goes on.
    if (!dp && !init) return dp;
  } else {
    // Off, or an enable asked for while the daemon shuts down (which switches off).
    std::thread cp([&] {
      if (env.controlPlane) env.controlPlane->Disable();
    });
    (void)SetPlane(env.dataPlane, kDisable, false);
    // Both planes switch off at the same time; the join keeps the toggle lock held until the two
    // are done, and env alive for the thread.
    cp.join();
  }
  // Follows enableOnBoot, not enable. A failure is just logged, because the planes have already
  // switched.
  if (env.setGUIAutoStart) {
    if (auto st = env.setGUIAutoStart(enableOnBoot); !st) {
      Log("SetToggle").Warnf("Failed to set GUI auto-start (enable_on_boot={}): {}", enableOnBoot, st.error());
    }
  }
  return {};
}

util::Status Migrate(database::DB& db) { return database::MigrateOnce<database::ServiceToggleDB>(db); }

util::Status persistToggle(bool enable, bool enableOnBoot) {
  const auto db = database::Database();
  VTRY(Migrate(*db));
  return db->Transaction([&](database::Tx& tx) -> util::Status {
    auto row = database::First<database::ServiceToggleDB>(tx);
    if (!row) {
      // Just a missing row leads to a new one; after another read error, creating could leave two
      // rows.
      if (!util::Is(row.error(), database::ErrRecordNotFound)) return row.error();
      database::ServiceToggleDB fresh;
      fresh.Enable = enable;
      fresh.EnableOnBoot = enableOnBoot;
      return database::Create(tx, fresh);
    }
    row->Enable = enable;
    row->EnableOnBoot = enableOnBoot;
    return database::Save(tx, *row);
  });
}

void runToggleWorker() {
  Log("toggleWorker").Debug("toggle worker started");
  OpState& s = Ops();
  for (;;) {
    ToggleOp op;
    {
      std::lock_guard lock(s.mu);
      if (!s.pending) {
        s.workerRunning = false;
        s.idle.notify_all();
        break;
      }
      // Taken under the lock but applied outside it, so requests and status queries need not wait
      // for a slow plane.
      op = *s.pending;
      s.pending.reset();
    }
    util::Status st;
    {
      std::lock_guard lock(ToggleLock());
      st = applyToggleCore(CurrentEnvironment(), op.enable, op.enableOnBoot, op.init);
    }
    if (st) continue;
    Log("toggleWorker").Warnf("async toggle failed enable={} enable_on_boot={} init={}: {}", op.enable,
                              op.enableOnBoot, op.init, st.error());
    std::lock_guard lock(s.mu);
    if (s.pending) continue;  // the newer request's outcome is the one kept
    // Error and flag change under one lock, so a request arriving next clears the error and starts
    // a fresh worker.
    s.lastError = st.error().Message();
    s.workerRunning = false;
    s.idle.notify_all();
    return;
  }
  Log("toggleWorker").Debug("toggle worker idle, exiting");
}

}  // namespace

void SetEnvironment(Environment env) {
  std::lock_guard lock(Env().mu);
  Env().env = std::move(env);
}

Environment CurrentEnvironment() {
  std::lock_guard lock(Env().mu);
  return Env().env;
}

// The mutex is not recursive: fn must not call SetToggle or WithToggleLock, nor wait in
// WaitToggleIdle.
void WithToggleLock(const std::function<void()>& fn) {
  std::lock_guard lock(ToggleLock());
  fn();
}

// A failed apply returns before the store, so the row keeps its earlier values.
util::Status SetToggle(bool enable, bool enableOnBoot, bool init) {
  const Environment env = CurrentEnvironment();
  CountUserToggle(init, env);
  std::lock_guard lock(ToggleLock());
  VTRY(applyToggleCore(env, enable, enableOnBoot, init));
  return persistToggle(enable, enableOnBoot);
}

util::Status setToggleAsync(bool enable, bool enableOnBoot, bool init) {
  CountUserToggle(init, CurrentEnvironment());
  OpState& s = Ops();
  // Storing and queuing under one lock: the request queued last is the one stored last.
  std::lock_guard lock(s.mu);
  VTRY(persistToggle(enable, enableOnBoot));
  s.lastError.clear();
  s.pending = ToggleOp{enable, enableOnBoot, init};
  if (!s.workerRunning) {
    s.workerRunning = true;
    std::thread(runToggleWorker).detach();
  }
  return {};
}

// On an error the output keeps the defaults, with both switches on, so look at error first; noRow
// tells a missing row from a fault.
StoredToggle GetToggle() {
  StoredToggle out;
  out.output = {true, true, true, false, ""};
  auto [pending, lastError] = GetToggleOpStatus();
  const auto db = database::Database();
  util::Status st = Migrate(*db);
  if (st) {
    auto row = database::First<database::ServiceToggleDB>(*db);
    if (row) {
      out.output = {row->Enable, row->EnableOnBoot, true, pending, lastError};
      return out;
    }
    out.noRow = util::Is(row.error(), database::ErrRecordNotFound);
    st = row.error();
  }
  out.error = st.error();
  return out;
}

ToggleOpStatus GetToggleOpStatus() {
  OpState& s = Ops();
  std::lock_guard lock(s.mu);
  // A request being applied is no longer in pending; workerRunning covers that time.
  return {s.workerRunning || s.pending.has_value(), s.lastError};
}

void QueueBootToggle() {
  auto log = [] { return logger::With({{"module", "daemon"}, {"fn", "runDaemon"}}); };
  if (ShuttingDown()) {
    log().Info("Shutting down; no boot service toggle");
    return;
  }
  StoredToggle stored = GetToggle();
  if (stored.error && !stored.noRow) {
    // A passing database fault must not switch on what the user switched off.
    log().WithError(stored.error).Error("Failed to read the service toggle; no boot service toggle");
    return;
  }
  // The stored Enable plays no part: a row with enable true and on-boot false gives off, and is
  // rewritten as false, false.
  const bool boot = stored.error ? true : stored.output.EnableOnBoot;
  if (auto st = setToggleAsync(boot, boot, boot); !st) {
    log().WithError(st.error()).Errorf("Failed to schedule boot service toggle (enable_on_boot={})", boot);
    return;
  }
  log().WithFields({{"enable_on_boot", boot}}).Info("Boot service toggle queued");
}

model::service::ServiceStatus GetStatus() {
  std::function<std::vector<std::string>()> linkTexts;
  {
    // Copied out so that the callback runs without the lock and may itself read the environment.
    std::lock_guard lock(Env().mu);
    linkTexts = Env().env.controlPlaneLinkTexts;
  }
  model::service::ServiceStatus out;
  if (!linkTexts) return out;
  for (const std::string& text : linkTexts()) {
    if (!text.empty() && text != "offline") out.Status = true;
  }
  return out;
}

std::map<std::string, bool> EventGetStatus(std::string_view) { return {{"status", GetStatus().Status}}; }

// Must not be called from within a plane call the worker makes, as the worker would wait for
// itself.
void WaitToggleIdle() {
  OpState& s = Ops();
  std::unique_lock lock(s.mu);
  s.idle.wait(lock, [&] { return !s.workerRunning && !s.pending; });
}

}  // namespace vantle::service
