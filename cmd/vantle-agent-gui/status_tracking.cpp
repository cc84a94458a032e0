/*
 * Turns daemon checks and the messages of three local sockets into calls on the window's view and
 * actions. Each SocketLoop runs one thread that dials, reads and pauses, and reports through
 * hooks, which StatusTracker wires to the parsers, the stuck record and the view. Check results go
 * through ApplyCheckResult, whose effect restarts or stops the links. A reconnect joins a loop's
 * thread and so cannot run on it: it goes through Spawn, and the destructor waits for such tasks
 * before it stops the loops.
 */
#include "cmd/vantle-agent-gui/status_tracking.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-gui/gui_log.h"

namespace vantle::gui {

namespace {

// Trims white space first, then quotes from each end, so a quoted idle with blanks around it gives
// idle. Blanks inside the quotes stay and keep the word from matching.
std::string_view StripStatusWord(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Stops a keep-alive however the read phase ends.
struct KeepAliveStopper {
  std::shared_ptr<LocalWebSocket::KeepAlive> task;
  ~KeepAliveStopper() {
    if (task) task->Stop();
  }
};

}  // namespace

StatusReading ParseServiceStatusMessage(std::string_view message) {
  // Parsed without exceptions: a bare idle is not JSON, comes back discarded and is read as a
  // word. A JSON string or number parses but is no record, so it goes that way too: 42 ends as
  // Offline.
  const auto j = nlohmann::json::parse(message, nullptr, false);
  if (!j.is_discarded() && (j.is_object() || j.is_null())) {
    bool online = false;
    bool fits = true;
    if (j.is_object()) {
      auto it = j.find("status");
      if (it != j.end() && !it->is_null()) {
        if (it->is_boolean()) {
          online = it->get<bool>();
        } else {
          fits = false;  // not the record: read as a word below
        }
      }
    }
    if (fits) return {online, online ? "Online" : "Offline"};
  }
  const std::string_view w = StripStatusWord(message);
  if (w == "online") return {true, "Online"};
  if (w == "direct") return {true, "Direct"};
  if (w == "relay") return {true, "Relay"};
  if (w == "idle") return {true, "Idle"};
  return {false, "Offline"};
}

std::optional<UpdateAnnouncement> ParseUpdateMessage(std::string_view message) {
  const auto j = nlohmann::json::parse(message, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  UpdateAnnouncement a;
  // A missing or null field stays empty, but a field of another type rejects the whole
  // announcement.
  for (auto [key, out] : {std::pair{"new_version", &a.newVersion}, std::pair{"current_version", &a.currentVersion}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return a;
}

// While running, failures 1 and 2 only raise the count; failure 3 passes the first test, differs
// from serviceRunning and gives WentDown. A success sets the count to 0, so the three must come in
// a row. The first result takes effect even when it equals the initial false, so the window gets
// painted.
CheckEffect ApplyCheckResult(CheckState& s, bool alive) {
  const bool first = !s.initialStatusCheck;
  if (alive) {
    s.failedStatusChecks = 0;
  } else {
    ++s.failedStatusChecks;
    // A daemon seen running keeps its face through two failed checks in a row.
    if (s.failedStatusChecks < kDownAfterFailedChecks && s.serviceRunning && !first) return CheckEffect::None;
  }
  if (alive == s.serviceRunning && !first) return CheckEffect::None;
  s.serviceRunning = alive;
  s.initialStatusCheck = true;
  return alive ? CheckEffect::CameUp : CheckEffect::WentDown;
}

void StatusSocketRecord::Mark(std::string_view state) {
  std::lock_guard lock(mu_);
  // A repeated state keeps its old time: dials that fail at 0, 3 and 6 s count as connecting since
  // 0 and are stuck at 15 s. Without this return each retry would start the time anew.
  if (state == state_) return;
  state_ = std::string(state);
  since_ = clock_.Now();
}

bool StatusSocketRecord::ConnectingStuck() const {
  std::lock_guard lock(mu_);
  if (state_ != "connecting" && state_ != "connected") return false;
  return since_ && clock_.Now() - *since_ >= stuckAfter_;
}

std::string StatusSocketRecord::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool RecoveryLimit::TryStart() {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  // The period runs from the last start, and Done leaves last_ alone: with 60 s, a start at 0
  // refuses one at 59 and allows one at 60 if the first has ended. Test and mark share one lock,
  // so two callers cannot both start.
  if (running_ || (last_ && now - *last_ < every_)) return false;
  running_ = true;
  last_ = now;
  return true;
}

bool RecoveryLimit::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void RecoveryLimit::Done() {
  std::lock_guard lock(mu_);
  running_ = false;
}

void StopSignal::Fire() {
  {
    // Set under the mutex, so a waiter between its test and its sleep cannot miss it. The flag is
    // never cleared, hence a new signal for each start.
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool StopSignal::WaitFor(util::Duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return fired_; });
}

// ---- SocketLoop --------------------------------------------------------------------

void SocketLoop::Start() {
  std::lock_guard lock(startStopMu_);
  // The old loop is joined before the members are replaced, so two loops never share conn_. The
  // stopped hook therefore runs before the starting one, even on a first start.
  StopLocked();
  if (hooks_.starting) hooks_.starting();
  stop_ = std::make_shared<StopSignal>();
  abort_ = std::make_shared<DialAbort>();
  running_ = true;
  // The loop gets its own references, because a stop resets the members while the loop still uses
  // them.
  thread_ = std::thread([this, stop = stop_, abort = abort_] { Run(stop, abort); });
}

void SocketLoop::Stop() {
  std::lock_guard lock(startStopMu_);
  StopLocked();
}

// The signal fires before the socket is closed: Run tests it under connMu_ before storing a new
// socket, so one that opens during a stop is either closed there or already stored and closed
// here. Closing must come before the join, or a waiting read would hold it up. A hook on the
// loop's thread must not call this, as the thread would join itself.
void SocketLoop::StopLocked() {
  if (stop_) {
    stop_->Fire();
    stop_.reset();
  }
  if (abort_) {
    abort_->Abort();
    abort_.reset();
  }
  CloseSocket();
  if (thread_.joinable()) thread_.join();
  if (hooks_.stopped) hooks_.stopped();
}

void SocketLoop::CloseSocket() {
  std::lock_guard lock(connMu_);
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

void SocketLoop::Run(std::shared_ptr<StopSignal> stop, std::shared_ptr<DialAbort> abort) {
  // An exception that left the thread would end the process. One from a dial hook ends the loop
  // until the next start; one from the message hook is caught in ReadPhase and costs only that
  // connection.
  try {
    while (!stop->Fired()) {
      if (hooks_.beforeDial) hooks_.beforeDial();
      // Dialled outside the lock; a stop ends the dial in flight, and a socket that
      // opened just before it is closed below.
      auto dialed = link_.DialLocalWebSocket(hooks_.path, abort.get());
      if (!dialed) {
        if (stop->Fired()) break;  // a stopped loop shows nothing more
        if (hooks_.dialFailed) hooks_.dialFailed(dialed.error());
        if (stop->WaitFor(hooks_.pause)) break;
        continue;
      }
      std::shared_ptr<LocalWebSocket> conn(std::move(*dialed));
      {
        std::lock_guard lock(connMu_);
        if (stop->Fired()) {
          conn->Close();
          break;
        }
        conn_ = conn;
      }
      if (hooks_.dialed) hooks_.dialed();
      ReadPhase(stop, conn);
      CloseSocket();
      if (stop->WaitFor(hooks_.pause)) break;
    }
  } catch (const std::exception& e) {
    WriteGUILog("WARN", fmt::format("{} loop ended: {}", hooks_.path, e.what()));
  } catch (...) {
    WriteGUILog("WARN", fmt::format("{} loop ended", hooks_.path));
  }
  running_ = false;
}

void SocketLoop::ReadPhase(const std::shared_ptr<StopSignal>& stop, const std::shared_ptr<LocalWebSocket>& conn) {
  try {
    conn->ConfigureReadDeadline();
    KeepAliveStopper keepAlive{conn->StartKeepAlive()};
    while (!stop->Fired()) {
      auto m = conn->Read();
      if (!m) return;
      if (hooks_.message) hooks_.message(*m);
    }
    conn->Close();
  } catch (const std::exception& e) {
    // Ends this phase only; the loop dials again after its pause.
    WriteGUILog("WARN", fmt::format("{} read ended: {}", hooks_.path, e.what()));
  } catch (...) {
    WriteGUILog("WARN", fmt::format("{} read ended", hooks_.path));
  }
}

// ---- StatusTracker -----------------------------------------------------------------

StatusTracker::StatusTracker(DaemonLink& link, StatusView view, StatusActions actions, const util::Clock& clock,
                             StatusTimings timings)
    : link_(link),
      view_(std::move(view)),
      actions_(std::move(actions)),
      clock_(clock),
      timings_(timings),
      record_(clock, timings.stuckAfter),
      recovery_(clock, timings.recoveryEvery),
      serviceLoop_(link, SocketLoop::Hooks{
                             .path = kServiceStatusPath,
                             .pause = timings.statusPause,
                             .beforeDial = [this] { record_.Mark("connecting"); },
                             .dialed = [this] { record_.Mark("connected"); },
                             .dialFailed =
                                 [this](const util::Error&) {
                                   // Runs on the service loop's thread. The reconnect restarts
                                   // this very loop and joins that thread, so it has to be a task;
                                   // when none starts, the window shows Connecting instead.
                                   if (!ScheduleServiceStatusRefresh("Service status websocket dial failed before "
                                                                     "showing Connecting; refreshing GUI connections")) {
                                     if (view_.showConnecting) view_.showConnecting();
                                   }
                                 },
                             .message =
                                 [this](const std::string& m) {
                                   // Any message makes the socket active, even one that reads as
                                   // offline: stuck is about silence, not content.
                                   record_.Mark("active");
                                   if (view_.renderReading) view_.renderReading(ParseServiceStatusMessage(m));
                                 },
                             .starting = [this] { record_.Mark("connecting"); },
                             .stopped = [this] { record_.Mark("stopped"); },
                         }),
      updateLoop_(link, SocketLoop::Hooks{
                            .path = kUpdatePath,
                            .pause = timings.updatePause,
                            .message =
                                [this](const std::string& m) {
                                  auto a = ParseUpdateMessage(m);
                                  if (a && !a->newVersion.empty() && actions_.updateAvailable) {
                                    actions_.updateAvailable(*a);
                                  }
                                },
                        }),
      dataPlaneLoop_(link, SocketLoop::Hooks{
                               .path = kDataPlaneStatusPath,
                               .pause = timings.dataPlanePause,
                               .dialFailed =
                                   [this](const util::Error&) {
                                     // Empty data clears the table. This happens on a failed dial,
                                     // not on a dropped socket, whose rows stay through the pause.
                                     if (view_.statusData) view_.statusData(StatusData{});
                                   },
                               .message =
                                   [this](const std::string& m) {
                                     auto d = ParseDataPlaneStatus(m);
                                     if (d && view_.statusData) view_.statusData(*d);
                                   },
                           }) {}

StatusTracker::~StatusTracker() {
  {
    // Tasks are awaited first because a reconnect can start loops again after they were stopped.
    // With closing_ set, Spawn refuses, so a loop that is still dialling adds no task during the
    // stops.
    std::unique_lock lock(tasksMu_);
    closing_ = true;
    tasksCv_.wait(lock, [&] { return tasks_ == 0; });
  }
  serviceLoop_.Stop();
  updateLoop_.Stop();
  dataPlaneLoop_.Stop();
}

bool StatusTracker::Spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu_);
    if (closing_) return false;
    ++tasks_;
  }
  std::thread([this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // Contained: a task's failure never reaches the process.
    }
    // Notified with the lock held: once it is released with tasks_ at 0, the destructor may go on
    // and destroy tasksCv_.
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksCv_.notify_all();
  }).detach();
  return true;
}

// Waits for a check in progress, including its restart of the links. The check's view calls run
// with checkMu_ held, so asking for the state from inside one would deadlock.
CheckState StatusTracker::State() const {
  std::lock_guard lock(checkMu_);
  return state_;
}

void StatusTracker::UpdateServiceStatusFromCheck() {
  std::lock_guard lock(checkMu_);
  ApplyLocked(link_.CheckDaemonStatus());
}

void StatusTracker::ApplyCheck(bool alive) {
  std::lock_guard lock(checkMu_);
  ApplyLocked(alive);
}

void StatusTracker::ApplyDefiniteCheck(bool alive) {
  std::lock_guard lock(checkMu_);
  // Raises the count to at least 2, and applying the failure adds one: from 0 it goes to 2, then
  // 3, which is down at once.
  if (!alive) state_.failedStatusChecks = std::max(state_.failedStatusChecks, kDownAfterFailedChecks - 1);
  ApplyLocked(alive);
}

void StatusTracker::ApplyLocked(bool alive) {
  // Asked on each good result and not only on a change, because a socket gets stuck while the
  // daemon keeps running.
  if (alive) RecoverServiceStatusWebSocketIfStuck();
  const CheckEffect effect = ApplyCheckResult(state_, alive);
  if (effect == CheckEffect::None) return;
  if (view_.paintRunning) view_.paintRunning(alive);
  if (effect == CheckEffect::CameUp) {
    if (view_.setStatus) view_.setStatus("✅ VantleAgent daemon is running", false);
    if (actions_.refreshProfiles) Spawn(actions_.refreshProfiles);
    StopStatusRefresh();
    StopServiceStatusWebSocket();
    if (actions_.loadConfig) actions_.loadConfig();
    StartStatusRefresh();
    StartServiceStatusWebSocket();
    if (actions_.loadToggle) actions_.loadToggle();
    return;
  }
  if (view_.setStatus) view_.setStatus("⚠️ VantleAgent daemon is not running", false);
  // Each stop waits for its loop to end, so a task does it and the check need not wait.
  Spawn([this] {
    StopStatusRefresh();
    StopServiceStatusWebSocket();
  });
  if (view_.showOffline) view_.showOffline();
}

void StatusTracker::StartServiceStatusWebSocket() { serviceLoop_.Start(); }
void StatusTracker::StopServiceStatusWebSocket() { serviceLoop_.Stop(); }
void StatusTracker::StartUpdateWebSocket() { updateLoop_.Start(); }
void StatusTracker::StopUpdateWebSocket() { updateLoop_.Stop(); }
void StatusTracker::StartStatusRefresh() { dataPlaneLoop_.Start(); }
void StatusTracker::StopStatusRefresh() { dataPlaneLoop_.Stop(); }

bool StatusTracker::ScheduleServiceStatusRefresh(const std::string& message) {
  if (!recovery_.TryStart()) return false;
  const bool started = Spawn([this, message] {
    std::fprintf(stdout, "%s\n", message.c_str());
    std::fflush(stdout);
    try {
      RefreshOnWindowShow();
    } catch (...) {
      // The running mark is cleared whatever happened.
    }
    recovery_.Done();
  });
  if (!started) {
    // The slot was taken before the task existed; kept after a refusal, it would block all later
    // reconnects.
    recovery_.Done();
    return false;
  }
  ++recoveries_;
  return true;
}

void StatusTracker::RecoverServiceStatusWebSocketIfStuck() {
  if (record_.ConnectingStuck()) {
    ScheduleServiceStatusRefresh(
        "Service status websocket stuck connecting while daemon is reachable; refreshing GUI connections");
  }
}

void StatusTracker::RefreshOnWindowShow() {
  if (!link_.CheckDaemonStatus()) return;
  if (actions_.loadConfig) actions_.loadConfig();
  if (actions_.loadToggle) actions_.loadToggle();
  FetchServiceStatus();
  StartStatusRefresh();
  StartServiceStatusWebSocket();
}

// Uses a socket of its own and leaves the record unmarked, so a message read here does not hide a
// stuck loop. The read runs on another thread so that the deadline can close the socket under it;
// a failed dial or read shows nothing.
void StatusTracker::FetchServiceStatus() {
  auto dialed = link_.DialLocalWebSocket(kServiceStatusPath);
  if (!dialed) return;
  std::shared_ptr<LocalWebSocket> conn(std::move(*dialed));
  auto read = std::async(std::launch::async, [conn] { return conn->Read(); });
  // The read's deadline: closing the socket ends a read that is waiting.
  if (read.wait_for(timings_.fetchDeadline) != std::future_status::ready) conn->Close();
  auto m = read.get();
  conn->Close();
  if (m && view_.renderReading) view_.renderReading(ParseServiceStatusMessage(*m));
}

}  // namespace vantle::gui
