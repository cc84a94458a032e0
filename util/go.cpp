#include "util/go.h"

#include <pthread.h>

#include <string_view>
#include <system_error>
#include <thread>

#include "util/recover.h"

namespace vantle::util::detail {
namespace {

constexpr std::string_view kExitPrefix = "Exiting ";

std::string TaskName(const std::string& line) {
  std::string_view v = line;
  if (v.substr(0, kExitPrefix.size()) == kExitPrefix) v.remove_prefix(kExitPrefix.size());
  return v.empty() ? std::string("task") : std::string(v);
}

void StartThread(ContextPtr ctx, WaitGroup& wg, TaskExit exit, Job body) {
  std::thread([ctx = std::move(ctx), &wg, exit = std::move(exit),
               body = std::move(body)]() mutable {
    const std::string name = TaskName(exit.line);
    // Thread names are limited to 15 bytes; they help reading stacks and top.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    RunRecovering(name, body);
    body.Reset();
    ctx.reset();
    if (!exit.line.empty()) Log(exit.level, exit.subsystem, exit.line, exit.fields);
    wg.Done();  // last: the group may be destroyed as soon as this returns
  }).detach();
}

}  // namespace

void StartTask(ContextPtr ctx, WaitGroup& wg, TaskExit exit, Job body) {
  wg.Add(1);
  try {
    StartThread(std::move(ctx), wg, std::move(exit), std::move(body));
  } catch (const std::system_error& e) {
    Log(LogLevel::Error, "util", "failed to start a task thread: " + std::string(e.what()));
    wg.Done();
  }
}

}  // namespace vantle::util::detail
