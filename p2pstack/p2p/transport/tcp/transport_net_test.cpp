// A dial toward a peer whose SYNs are dropped (nft, in a namespace of the test's own)
// fails at the connect limit, and the reuse dial behind it is not retried.
#include <gtest/gtest.h>

#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/p2p/transport/tcp/testing_node.h"
#include "platform/testing/netns.h"

namespace p2p::tcp {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using vantle::platform::testing::NetNamespace;

TEST(TcpTransportNet, ADialWhoseSYNsAreDroppedFailsAtTheConnectLimit) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  NetNamespace ns("tcpsyn");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "t"},
           {"nft", "add", "chain", "inet", "t", "in", "{ type filter hook input priority 0 ; }"},
           {"nft", "add", "rule", "inet", "t", "in", "tcp", "dport", "4999", "tcp", "flags", "syn", "drop"}}) {
    auto r = ns.Exec(argv);
    ASSERT_TRUE(r) << r.error().Message();
  }
  util::ScopedLogCapture logs;
  ns.Run([&] {
    constexpr auto kLimit = 1s;
    testing::TestNode a(testing::Security::Noise, {WithConnectionTimeout(kLimit)}), b;
    // A listener of a's own, so the dial goes through port reuse.
    auto l = a.tcp->Listen(*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(l);
    auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
    const auto start = std::chrono::steady_clock::now();
    auto c = a.tcp->Dial(ctx, *Multiaddr::FromString("/ip4/127.0.0.1/tcp/4999"), b.id);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(c);
    EXPECT_TRUE(util::Is(c.error(), util::ErrDeadlineExceeded)) << c.error().Message();
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, util::testutil::kSoonAfter);
    EXPECT_FALSE(ctx->Done());  // the caller's own context was not what ended it
    (void)(*l)->Close();
  });
  EXPECT_FALSE(logs.Find("failed to reuse port"));
}

}  // namespace
}  // namespace p2p::tcp
