// For the tests that run `p2p-testnode agent`s: the identity an agent's root holds,
// the veth pair between two agents' namespaces, and both together.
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

// Two namespaces joined by a veth pair, each with an agent root and the identity made
// in it. Call Make inside ASSERT_NO_FATAL_FAILURE.
struct AgentPair {
  AgentPair(const std::string& prefixA, const std::string& prefixB) : a(prefixA), b(prefixB) {}
  void Make(const std::string& devA, const std::string& addrA, const std::string& devB, const std::string& addrB) {
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_NO_FATAL_FAILURE(Link(a, devA, addrA, b, devB, addrB));
    idA = AgentID(a, rootA);
    idB = AgentID(b, rootB);
    ASSERT_TRUE(idA.starts_with("12D3KooW") && idB.starts_with("12D3KooW")) << idA << " " << idB;
  }
  platform::testing::NetNamespace a, b;
  platform::testing::TempDir rootA{"vantle-agent"}, rootB{"vantle-agent"};
  std::string idA, idB;
};

}  // namespace vantle::p2ptestnode::testing
