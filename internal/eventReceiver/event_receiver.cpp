/*
 * Fills in the daemon's services, builds its event table on first use and runs the task that
 * serves that table on a unix socket. A request passes from the listener to the dispatcher, then
 * to a data plane handler or one of the services. Run and Stop share the stop flag and the current
 * listener under one mutex, and a condition variable cuts short the pause between attempts. The
 * daemon's table and task are heap objects that are never deleted, because the serving thread is
 * detached.
 */
#include "internal/eventReceiver/event_receiver.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/controlPlane/link_status.h"
#include "internal/controller/report/report.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/management.h"
#include "internal/eventSender/event_sender.h"
#include "internal/logger/logger.h"
#include "internal/profile/switch.h"
#include "internal/service/service.h"
#include "platform/net_config.h"
#include "util/file.h"

namespace vantle::eventreceiver {
namespace {

using json = nlohmann::json;
namespace dp = vantle::dataplane::dataplane;

logger::Entry Log(const char* fn) { return logger::With({{"module", "event"}, {"fn", fn}}); }

}  // namespace

Services DaemonServices(Services s) {
  if (!s.controlPlaneStatus) {
    s.controlPlaneStatus = []() -> std::optional<json> {
      // No value means there is no control plane, which the table answers with an error; an empty
      // object would mean one that has no entries.
      if (!controlplane::CurrentControlPlane()) return std::nullopt;
      json out = json::object();
      for (auto& [key, value] : controlplane::EventGetStatus("")) out[key] = json::parse(value, nullptr, false);
      return out;
    };
  }
  if (!s.useProfile) s.useProfile = [](const std::string& name) { return profile::UsedProfile(name); };
  if (!s.serviceStatus) {
    s.serviceStatus = [] {
      json out = json::object();
      for (const auto& [key, value] : service::EventGetStatus("")) out[key] = value;
      return out;
    };
  }
  if (!s.detectNATType) s.detectNATType = [] { return network::DetectNATType(); };
  if (!s.deviceAuth) s.deviceAuth = [] { return deviceauth::GetSnapshot(); };
  if (!s.resend) s.resend = [] { return report::RequestMagicLinkResend(); };
  if (!s.shutdown) {
    s.shutdown = []() -> util::Status {
      // The status tells only whether the signal was sent, not whether the shutdown it asks for
      // has finished.
      if (::kill(::getpid(), SIGTERM) != 0) return platform::MakeSysError(errno);
      return {};
    };
  }
  return s;
}

void RegisterDaemonEvents(eventsender::Dispatcher& d, dp::PlaneControl& plane, Services services) {
  dp::RegisterDataPlaneEvents(d, plane);
  RegisterEvents(d, DaemonServices(std::move(services)));
}

eventsender::Dispatcher& DaemonEvents() {
  static eventsender::Dispatcher* d = [] {
    static std::unique_ptr<dp::PlaneControl> control = dp::ControlOf(dp::Default());
    auto* t = new eventsender::Dispatcher();  // outlives every pool job
    RegisterDaemonEvents(*t, *control, {});
    return t;
  }();
  return *d;
}

json handleEvent(const json& request) { return DaemonEvents().Dispatch(request); }

// ---- the server task ----

EventHandlerTask::EventHandlerTask(eventsender::Dispatcher& d, HandlerOptions options)
    : d_(d), opts_(std::move(options)) {
  if (opts_.server.path.empty()) opts_.server.path = eventsender::EventSocketPath();
}

EventHandlerTask::~EventHandlerTask() { Stop(); }

void EventHandlerTask::Run() {
  auto log = Log("event_handler");
  const std::string& path = opts_.server.path;
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Listening happens under the lock, so once Stop has returned no socket file is
    // made again.
    log.Debugf("starting event handler, listening on socket: {}", path);
    auto server = eventsender::EventServer::Start(d_, opts_.server);
    tried_ = true;
    // A thread woken in WaitFirstAttempt still needs mu_, which is held until current_ is set or
    // the retry wait begins, so it sees the outcome of this attempt.
    cv_.notify_all();
    // Clients find the listener through its socket file, so a started server without the file
    // counts as a failed attempt too.
    if (!server || !util::PathExists(path)) {
      log.Debugf("failed to listen on unix socket {}: {}", path,
                 server ? std::string("socket file missing") : server.error().Message());
      cv_.wait_for(lk, opts_.retry, [&] { return stop_; });
      continue;
    }
    log.Debugf("listening on unix socket: {}", path);
    // Shared ownership lets Stop keep waiting for running requests on its own copy after Run has
    // dropped this one.
    std::shared_ptr<eventsender::EventServer> serving = std::move(*server);
    current_ = serving;
    // Wait blocks for as long as the listener lives; holding mu_ through it would block Stop and
    // Listening.
    lk.unlock();
    const bool closed = serving->Wait();
    lk.lock();
    current_ = nullptr;
    serving->Close();
    // A true result from Wait or the stop flag ends the task. A false result with the flag unset
    // means the listener broke, so the loop pauses and tries again.
    if (closed || stop_) break;
    log.Debug("close event_handler due to accept error: the listener failed");
    cv_.wait_for(lk, opts_.retry, [&] { return stop_; });
  }
}

void EventHandlerTask::Stop(std::chrono::milliseconds drain) {
  std::shared_ptr<eventsender::EventServer> serving;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    serving = current_;
    // Run holds mu_ from its stop check until current_ is set, so Stop either finds the new
    // listener here or sets the flag before the next check.
    if (serving) serving->Close();
    cv_.notify_all();
  }
  // This wait happens without mu_; otherwise Run couldn't clear current_ and return until the
  // drain was over, up to 2000 ms by default.
  if (serving && !serving->WaitIdle(drain)) {
    Log("event_handler").Debug("event requests still running when the event handler stopped");
  }
}

bool EventHandlerTask::Listening() const {
  std::lock_guard lk(mu_);
  return current_ != nullptr;
}

bool EventHandlerTask::WaitFirstAttempt() {
  std::unique_lock lk(mu_);
  // The stop flag is part of the condition because a task stopped before its first attempt never
  // sets tried_, and the caller would wait forever.
  cv_.wait(lk, [&] { return tried_ || stop_; });
  return current_ != nullptr;
}

EventHandlerTask& DefaultEventHandler() {
  static EventHandlerTask* task = new EventHandlerTask(DaemonEvents());  // for the life of the process
  return *task;
}

void EventHandler() { DefaultEventHandler().Run(); }

void StopEventHandler() { DefaultEventHandler().Stop(); }

bool ServeDaemonEvents() {
  // Either thread may reach DefaultEventHandler first. Initialisation of a function's static is
  // thread-safe, so both get the same task.
  std::thread([] { EventHandler(); }).detach();
  return DefaultEventHandler().WaitFirstAttempt();
}

}  // namespace vantle::eventreceiver
