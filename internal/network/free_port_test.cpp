/*
 * Runs the port draws against the host's real network stack and checks the exact error texts,
 * which tell a failed probe from exhausted draws.
 */
#include "internal/network/free_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::network {
namespace {

TEST(VerifyRandomPort, DrawsAPortForEitherProtocolInAnyCase) {
  for (const char* proto : {"tcp", "UDP", "Tcp"}) {
    auto port = VerifyRandomPort(proto, {});
    ASSERT_TRUE(port.ok()) << proto << ": " << port.error().Message();
    EXPECT_GT(*port, 0);
    EXPECT_LE(*port, 65535);
  }
}

TEST(VerifyRandomPort, Errors) {
  // VerifyRandomPort replaces the probe's error with its own text; only RandomPort names the
  // unsupported protocol.
  auto bad = VerifyRandomPort("sctp", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to find random port");
  EXPECT_EQ(RandomPort("sctp").error().Message(), "unsupported protocol: sctp");

  // Every port excluded: ten draws, then the retry error.
  std::vector<std::string> all;
  // With the whole port range excluded, the outcome does not depend on what the system picks.
  for (int p = 1; p <= 65535; ++p) all.push_back(std::to_string(p));
  auto exhausted = VerifyRandomPort("udp", all);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().Message(), "exceeded maximum retries to find a valid port");
}

}  // namespace
}  // namespace vantle::network
