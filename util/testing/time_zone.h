// Test helper: a time zone (TZ) set for the helper's lifetime, the former value (or its
// absence) restored after. Changes the process environment: for tests that run one at
// a time in a process.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace vantle::util::testutil {

class ScopedTimeZone {
 public:
  ScopedTimeZone() {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // A zone name ("Europe/Berlin") or a POSIX rule ("NST3:30").
  void Set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace vantle::util::testutil
