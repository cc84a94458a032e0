#include "util/recover.h"

#include <fmt/format.h>

#include "util/log_sink.h"

namespace vantle::util {

void LogRecovered(std::string_view during, std::exception_ptr e) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    Log(LogLevel::Error, "util", fmt::format("Recovered from panic during {}: {}", during, what));
  } catch (...) {
    // Logging itself failed (out of memory); nothing sensible is left to do.
  }
}

}  // namespace vantle::util
