// Two basic hosts over TCP on loopback, once with TLS and once with Noise, both with
// yamux: one connects to the other's TCP address and pings it.
#include <gtest/gtest.h>

#include "util/testing/test_deadline.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/protocol/ping/ping.h"
#include "p2pstack/p2p/transport/tcp/testing_node.h"

namespace p2p::tcp {
namespace {

namespace util = vantle::util;
using basichost::testing::NewNode;
using basichost::testing::Node;
using basichost::testing::NodeOptions;
using testing::Security;

// A host whose swarm has only the TCP transport, over the host's own key.
std::unique_ptr<Node> TCPHost(Security sec) {
  NodeOptions o;
  o.host.EnablePing = true;
  auto n = std::move(*NewNode(std::move(o)));  // the memory transport stays unused
  const std::vector<network::ProtocolID> muxers{std::string(muxer::yamux::ID)};
  std::shared_ptr<sec::SecureTransport> s;
  if (sec == Security::TLS) s = *libp2ptls::Transport::New(std::string(libp2ptls::kID), n->keys.priv, muxers);
  else s = *noise::Transport::New(std::string(noise::ID), n->keys.priv, muxers);
  auto up = *upgrader::New({s}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}}, std::nullopt,
                           nullptr, nullptr);
  EXPECT_TRUE(n->swarm->AddTransport(*TcpTransport::New(up, nullptr, nullptr)).ok());
  return n;
}

class HostsOverTCP : public ::testing::TestWithParam<Security> {};

TEST_P(HostsOverTCP, ConnectAndPing) {
  auto a = TCPHost(GetParam()), b = TCPHost(GetParam());
  ASSERT_TRUE(b->Listen("/ip4/127.0.0.1/tcp/0"));
  auto ctx = testing::Ctx();
  ASSERT_TRUE(a->host->Connect(ctx, b->Info()).ok());
  // The ping loop holds its stream, and with it the connection, until its context ends.
  auto [pingCtx, stopPing] = util::WithCancel(ctx);
  auto results = a->host->PingService()->Ping(pingCtx, b->id);
  auto r = results->Recv(util::testutil::Soon());
  stopPing();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Error) << r->Error.Message();
  const auto conns = a->swarm->ConnsToPeer(b->id);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0]->RemoteMultiaddr().HasProtocol(multiaddr::P_TCP));
  EXPECT_EQ(conns[0]->ConnState().Security, GetParam() == Security::TLS ? "/tls/1.0.0" : "/noise");
}

INSTANTIATE_TEST_SUITE_P(Security, HostsOverTCP, ::testing::Values(Security::TLS, Security::Noise),
                         [](const auto& info) { return info.param == Security::TLS ? "TLS" : "Noise"; });

}  // namespace
}  // namespace p2p::tcp
