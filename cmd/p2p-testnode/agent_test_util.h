// For the tests that run `p2p-testnode agent`s: the identity an agent's root holds.
// Needs P2P_TESTNODE, the program's path, defined by the test's target.
#pragma once

#include <chrono>
#include <string>

#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"

namespace vantle::p2ptestnode::testing {

// The agent's peer ID ("" when the command fails), made on first use in `root`.
inline std::string AgentID(const platform::testing::NetNamespace& ns, const platform::testing::TempDir& root) {
  auto out = ns.Exec({P2P_TESTNODE, "agent-id", "--root", root.path()}, std::chrono::seconds(60));
  if (!out) return "";
  std::string id = *out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

}  // namespace vantle::p2ptestnode::testing
