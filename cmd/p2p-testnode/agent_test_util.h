// For the tests that run `p2p-testnode agent`s: the identity an agent's root holds and
// the veth pair between two agents' namespaces.
// Needs P2P_TESTNODE, the program's path, defined by the test's target.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

// A veth pair from `from` (device `dev`, address `addr`, with its prefix) to `to`
// (`peerDev`, `peerAddr`), both ends up. Fails the test when a step fails.
inline void Link(platform::testing::NetNamespace& from, const std::string& dev, const std::string& addr,
                 platform::testing::NetNamespace& to, const std::string& peerDev, const std::string& peerAddr) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", dev, "type", "veth", "peer", "name", peerDev, "netns", to.name()},
           {"addr", "add", addr, "dev", dev},
           {"link", "set", "dev", dev, "up"}}) {
    auto r = from.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", peerAddr, "dev", peerDev},
                                                                {"link", "set", "dev", peerDev, "up"}}) {
    auto r = to.Ip(args);
    ASSERT_TRUE(r) << r.error().Message();
  }
}

}  // namespace vantle::p2ptestnode::testing
