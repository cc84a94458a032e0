// Test support: a root whose stored service toggle is off, so that a daemon started on
// the host for a test switches no plane on (the data plane would bring up "dp-tun0" in
// the host's namespace). Written through the toggle's own store, before the daemon runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/service/service.h"

namespace vantle::daemon::testing {

inline void SeedToggleOff(const std::string& root) {
  std::optional<std::string> old;
  if (const char* r = ::getenv("VANTLE_AGENT_ROOT")) old = r;
  ::setenv("VANTLE_AGENT_ROOT", root.c_str(), 1);
  ASSERT_TRUE(config::EnsureDirectories().ok());
  ASSERT_TRUE(database::Reset().ok());
  ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
  service::SetEnvironment({});  // no planes, no autostart: only the stored row
  ASSERT_TRUE(service::SetToggle(false, false, true).ok());
  ASSERT_TRUE(database::Reset().ok());
  if (old) {
    ::setenv("VANTLE_AGENT_ROOT", old->c_str(), 1);
  } else {
    ::unsetenv("VANTLE_AGENT_ROOT");
  }
}

}  // namespace vantle::daemon::testing
