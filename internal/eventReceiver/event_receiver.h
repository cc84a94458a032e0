// The daemon's local event socket: the table of its 17 events and the server task
// that serves it on "vantle-agent.sock" in the run directory.
//
// The events: the ten "DP-" ones of the data plane (RegisterDataPlaneEvents) and the
// seven of event_table.h. The rules for unknown events, bad requests and handlers
// that throw are those of eventsender::Dispatcher.
//
// The server task (EventHandlerTask::Run) listens until it is stopped: a failed
// listen is tried again every second, and a listener that breaks is made anew after
// a second. Stop sets the stop flag and closes the listener; after it returns the
// socket file is never made again by this task.
//
// Thread safety: everything may be called from any thread. The table holds no lock
// while an event runs, so an event handled here may wait for another one (the data
// plane's disable, inside a profile switch, sends its own events to this socket).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/eventReceiver/event_table.h"
#include "internal/eventSender/event_sender.h"
#include "internal/eventSender/event_server.h"
#include "util/result.h"

namespace vantle::dataplane::dataplane {
class PlaneControl;
}

namespace vantle::eventreceiver {

// `s` with its empty members filled with the daemon's services.
Services DaemonServices(Services s = {});

// The 17 events on `d`: the data plane's over `plane` and the seven of event_table.h
// over DaemonServices(services). `plane` must outlive the table's use.
void RegisterDaemonEvents(eventsender::Dispatcher& d, dataplane::dataplane::PlaneControl& plane,
                          Services services = {});

// The daemon's table with the daemon's services, filled on first use.
eventsender::Dispatcher& DaemonEvents();

// One request object -> its reply, on the daemon's table.
nlohmann::json handleEvent(const nlohmann::json& request);

inline constexpr std::chrono::milliseconds kStopDrain{2000};

struct HandlerOptions {
  eventsender::EventServerOptions server;  // path, pool, allowed user, request limit
  std::chrono::milliseconds retry{1000};   // between listen attempts
};

class EventHandlerTask {
 public:
  explicit EventHandlerTask(eventsender::Dispatcher& d, HandlerOptions options = {});
  ~EventHandlerTask();  // Stop(); the caller has let Run return
  EventHandlerTask(const EventHandlerTask&) = delete;
  EventHandlerTask& operator=(const EventHandlerTask&) = delete;

  // The server task: returns only once Stop was called.
  void Run();
  // Sets the stop flag and closes the listener (removing the socket file), then gives
  // the requests being served up to `drain` to write their replies (the shutdown
  // event's own reply among them, before the process ends).
  void Stop(std::chrono::milliseconds drain = kStopDrain);
  // True while a listener accepts.
  bool Listening() const;
  // Waits until Run has made its first attempt to listen (or Stop was called); then
  // Listening().
  bool WaitFirstAttempt();

 private:
  eventsender::Dispatcher& d_;
  HandlerOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                          // guarded by mu_
  bool tried_ = false;                         // guarded by mu_
  std::shared_ptr<eventsender::EventServer> current_;  // guarded by mu_
};

// The daemon's task over DaemonEvents() on the default path.
EventHandlerTask& DefaultEventHandler();
// The server task of the daemon (DefaultEventHandler().Run()).
void EventHandler();
// The shutdown's step: stop flag set, listener closed.
void StopEventHandler();
// Starts EventHandler on a thread of its own, for the life of the process, and returns
// once it has tried to listen: true when it listens (else it keeps trying).
bool ServeDaemonEvents();

}  // namespace vantle::eventreceiver
