#include "util/recover.h"

#include <fmt/format.h>

#include "util/log_sink.h"

namespace vantle::util {

std::string ExceptionText(std::exception_ptr e) noexcept {
  try {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
    }
    return "unknown exception";
  } catch (...) {
    return {};  // copying the text failed (out of memory)
  }
}

void LogRecovered(std::string_view during, std::exception_ptr e) noexcept {
  try {
    Log(LogLevel::Error, "util", fmt::format("Recovered from panic during {}: {}", during, ExceptionText(e)));
  } catch (...) {
    // Logging itself failed (out of memory); nothing sensible is left to do.
  }
}

}  // namespace vantle::util
