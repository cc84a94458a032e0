// Source ports of dials in a namespace of the test's own with two local addresses:
// a dial whose route prefers the listener's address leaves from the listening port,
// every other dial from one shared 0.0.0.0 socket.
#include <gtest/gtest.h>

#include "util/testing/test_deadline.h"
#include "p2pstack/p2p/transport/quicreuse/connmgr.h"
#include "platform/testing/netns.h"
#include "quic/internal/handshake/test_tls.h"
#include "quic/sys/addr.h"

namespace p2p::quicreuse {
namespace {

using multiaddr::Multiaddr;
using vantle::platform::testing::NetNamespace;

std::unique_ptr<ConnManager> Manager() {
  quic::StatelessResetKey srk{};
  quic::handshake::TokenProtectorKey tk{};
  return std::move(*ConnManager::New(srk, tk));
}

// Port 0 lets the kernel pick a free port, so the tests read the real address back from the
// listener.
Multiaddr At(const std::string& ip) { return *Multiaddr::FromString("/ip4/" + ip + "/udp/0/quic-v1"); }

vantle::util::ContextPtr Ctx() {
  // Only the context of the returned pair is kept; the cancel function is dropped, leaving the 20
  // s limit to end it.
  return vantle::util::WithTimeout(vantle::util::Background(), std::chrono::seconds(20)).first;
}

class ConnManagerNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    ns_ = std::make_unique<NetNamespace>("qre");
    ASSERT_TRUE(ns_->ok()) << ns_->error().Message();
    // The pair must exist before va can take addresses. Each /24 is its own subnet, and both ends
    // are set up so the link gets a carrier.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
             {"addr", "add", "10.77.1.1/24", "dev", "va"},
             {"addr", "add", "10.77.2.1/24", "dev", "va"},
             {"link", "set", "va", "up"},
             {"link", "set", "vb", "up"}}) {
      auto r = ns_->Ip(args);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(ConnManagerNetTest, DialsLeaveFromTheSocketOfThePreferredSource) {
  // Managers and sockets are created inside the callback, so they belong to the test's namespace.
  // A failing ASSERT here leaves only the lambda.
  ns_->Run([&] {
    auto server = quic::testing::LocalhostServerTLS("libp2p");
    auto client = quic::testing::LocalhostClientTLS("libp2p", "localhost");
    auto node = Manager();
    auto near = Manager();  // reached from 10.77.1.1
    auto far = Manager();   // reached from 10.77.2.1
    auto ln = node->ListenQUIC(At("10.77.1.1"), server, nullptr);
    auto lnear = near->ListenQUIC(At("10.77.1.1"), server, nullptr);
    auto lfar = far->ListenQUIC(At("10.77.2.1"), server, nullptr);
    ASSERT_TRUE(ln && lnear && lfar);

    auto toNear = node->DialQUIC(Ctx(), (*lnear)->Multiaddrs()[0], client, nullptr);
    ASSERT_TRUE(toNear) << toNear.error().Message();
    auto in = (*lnear)->Accept(Ctx());
    ASSERT_TRUE(in);
    // The accepting side sees the dial's source, so equal address and port prove that it left from
    // node's listening socket.
    EXPECT_EQ(quic::addrString((*in)->RemoteAddr()), quic::addrString((*ln)->Addr()));

    uint16_t shared = 0;
    // The first round records the source port and the second must match it. Even if the first
    // connection has ended by then, its socket stays filed, since collection needs more than 10 s
    // of idleness.
    for (int i = 0; i < 2; ++i) {
      auto toFar = node->DialQUIC(Ctx(), (*lfar)->Multiaddrs()[0], client, nullptr);
      ASSERT_TRUE(toFar) << toFar.error().Message();
      auto got = (*lfar)->Accept(Ctx());
      ASSERT_TRUE(got);
      const auto from = (*got)->RemoteAddr();
      EXPECT_NE(quic::addrPort(from), quic::addrPort((*ln)->Addr()));
      if (i == 0) shared = quic::addrPort(from);
      EXPECT_EQ(quic::addrPort(from), shared);
    }
    // Three dials used two sockets: one left from the listener's, two from the shared one. The
    // udp6 table adds 0.
    EXPECT_EQ(node->SocketCountForTesting(), 2u);  // the listener's and the one for dials
    (void)(*ln)->Close();
    (void)(*lnear)->Close();
    (void)(*lfar)->Close();
  });
}

}  // namespace
}  // namespace p2p::quicreuse
