// Containment of exceptions at the boundaries where the system must keep running:
// executor jobs, timer callbacks, long-lived tasks and teardown steps. An escaping
// exception is logged as "Recovered from panic during <what>: <message>" through the
// log sink and swallowed. Safe from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace vantle::util {

// The text of an exception: its what(), or "unknown exception" for one of no known type.
std::string ExceptionText(std::exception_ptr e) noexcept;

// Logs the "Recovered from panic during ..." line for `e` (at Error level).
void LogRecovered(std::string_view during, std::exception_ptr e) noexcept;

// Runs f(); returns false when it threw (the exception is logged and swallowed).
template <class F>
bool RunRecovering(std::string_view during, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    LogRecovered(during, std::current_exception());
    return false;
  }
}

}  // namespace vantle::util
