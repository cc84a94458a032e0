/*
 * Makes a uniquely named directory and removes it on destruction; TempRoot also points an
 * environment variable at it meanwhile.
 */
#include "platform/testing/temp_root.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"

namespace vantle::platform::testing {

namespace {
constexpr const char* kRootVariable = "VANTLE_AGENT_ROOT";
}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = platform::TempDir() + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("making the test directory " + tmpl).c_str());
    std::abort();
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  // The error_code form reports failure without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempRoot::TempRoot(std::string_view prefix) : TempDir(prefix) {
  if (const char* old = std::getenv(kRootVariable)) {
    hadRoot_ = true;
    oldRoot_ = old;
  }
  ::setenv(kRootVariable, path().c_str(), 1);
}

TempRoot::~TempRoot() {
  if (hadRoot_) {
    ::setenv(kRootVariable, oldRoot_.c_str(), 1);
  } else {
    ::unsetenv(kRootVariable);
  }
}

}  // namespace vantle::platform::testing
