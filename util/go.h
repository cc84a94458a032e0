// Go: starts a long-lived task (a read loop, a hub, a periodic pass) on its own thread,
// bound to a Context and a WaitGroup.
//
// Go adds one to `wg` before the thread starts. When `fn` returns (or throws: the
// exception is logged as "Recovered from panic during <task>: ..."), its captures are
// destroyed, the task's exit line is logged, and only then is `wg` marked done, so
// that Wait() returning means every task has finished all of it.
//
// The exit line is passed whole, as the log should read: Go(ctx, wg, "Exiting log
// sender", fn). It is logged at Debug level under the subsystem "daemon" unless a
// TaskExit says otherwise; an empty line logs nothing. The task's name (for the panic
// line and the thread name) is the exit line without its leading "Exiting ".
//
// `fn` takes the Context (or nothing) and must end when the Context is done. The
// thread is detached; the WaitGroup is how callers wait for it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/job.h"
#include "util/log_sink.h"
#include "util/wait_group.h"

namespace vantle::util {

struct TaskExit {
  TaskExit(std::string l) : line(std::move(l)) {}  // NOLINT: a plain line converts
  TaskExit(const char* l) : line(l) {}             // NOLINT
  TaskExit(std::string l, LogLevel lv, std::string sub, std::vector<LogField> f = {})
      : line(std::move(l)), level(lv), subsystem(std::move(sub)), fields(std::move(f)) {}

  std::string line;  // e.g. "Exiting log sender"
  LogLevel level = LogLevel::Debug;
  std::string subsystem = "daemon";
  std::vector<LogField> fields;  // e.g. {{"module", "dataplane"}, {"fn", "packet_handler"}}
};

namespace detail {
void StartTask(ContextPtr ctx, WaitGroup& wg, TaskExit exit, Job body);
}

template <class F>
void Go(ContextPtr ctx, WaitGroup& wg, TaskExit exit, F&& fn) {
  using D = std::decay_t<F>;
  if constexpr (std::is_invocable_v<D&, const ContextPtr&>) {
    detail::StartTask(ctx, wg, std::move(exit),
                      [f = D(std::forward<F>(fn)), ctx]() mutable { f(ctx); });
  } else {
    static_assert(std::is_invocable_v<D&>, "Go: fn takes a ContextPtr or nothing");
    detail::StartTask(std::move(ctx), wg, std::move(exit), Job(std::forward<F>(fn)));
  }
}

}  // namespace vantle::util
