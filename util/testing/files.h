// Test helpers over util/file.h for tests that set up and check files: a failure reads
// as an empty text (which no expectation of a test matches) or a false that the test
// may check. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/file.h"

namespace vantle::util::testutil {

// The content of `path`, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  return ::vantle::util::ReadFile(path).value_or(std::string());
}

// Makes `path` hold `data` with `mode`, creating its missing parent directories first;
// false when that failed.
inline bool WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (!MakeDirs(path.substr(0, slash), 0755).ok()) return false;
  }
  return WriteFileAtomic(path, data, mode).ok();
}

}  // namespace vantle::util::testutil
