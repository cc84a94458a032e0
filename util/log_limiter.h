// LogLimiter: keeps a log line that one cause repeats for one source (a failure per
// connection of one peer) from flooding the log. The first occurrence of a key is
// logged; later ones within `window` are only counted, and the next one after the
// window is logged with that count. So a key logs at most one line per window, and no
// occurrence goes unreported for long while the cause persists.
//
// The table is bounded: past `max_keys` the oldest windows are dropped (their counts
// are lost, never their first line). Time comes from an injectable clock. Safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/clock.h"

namespace vantle::util {

class LogLimiter {
 public:
  struct Verdict {
    bool log = false;
    // Occurrences of the key held back since the last line that was logged.
    uint64_t suppressed = 0;
  };

  explicit LogLimiter(Duration window = std::chrono::minutes(1), std::size_t max_keys = 4096,
                      Clock& clock = SystemClock());

  // Whether this occurrence of `key` should be logged now.
  Verdict Admit(const std::string& key);

 private:
  struct Entry {
    MonoTime start;
    uint64_t suppressed = 0;
    std::list<std::string>::iterator age;
  };

  const Duration window_;
  const std::size_t max_keys_;
  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // oldest window first
};

// The suffix a logged line carries for what was held back: "" or " (N more since)".
std::string SuppressedSuffix(const LogLimiter::Verdict& v);

}  // namespace vantle::util
