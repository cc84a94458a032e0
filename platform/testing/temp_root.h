// Test support: temporary directories that a test owns and that are removed, with
// everything in them, when the owning object goes. Names are unique (mkdtemp), so
// tests running in parallel never share one.
#pragma once

#include <string>
#include <string_view>

namespace vantle::platform::testing {

// A new private directory under the temporary directory (platform::TempDir()).
// Aborts with a message if it cannot be made (a broken test machine).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vantle-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Without a trailing "/".
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TempDir set as VANTLE_AGENT_ROOT while it lives, so every path of platform/paths
// lies inside it; the variable's former value (or its absence) comes back afterwards.
// Changes the process environment: for tests that run one at a time in a process.
class TempRoot : public TempDir {
 public:
  explicit TempRoot(std::string_view prefix = "vantle-root");
  ~TempRoot();

 private:
  bool hadRoot_ = false;
  std::string oldRoot_;
};

}  // namespace vantle::platform::testing
