// QUIC over links narrower than Ethernet, between two network namespaces joined by a
// veth pair: the first datagrams fit a 1280-byte IP packet of either family, so a dial
// succeeds over a 1300-byte IPv4 link and a 1280-byte IPv6 link; path-MTU discovery
// then settles within 21 bytes below what the link carries, and the kernel's refusals
// of larger probes (EMSGSIZE) are logged once per connection. Needs root.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testing/netns.h"
#include "quic/internal/utils/log.h"
#include "quic/logging/connection_tracer.h"
#include "quic/sys/addr.h"
#include "quic/transport/test_echo.h"
#include "quic/transport/test_tls.h"
#include "quic/transport/transport.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using vantle::platform::testing::NetNamespace;

constexpr const char* kRefusedLine = "refused as too large for the path";

struct Link {
  const char* name;
  bool v6;
  int mtu;
  protocol::ByteCount Carries() const { return mtu - (v6 ? 40 : 20) - 8; }  // the largest UDP payload
  const char* ClientIP() const { return v6 ? "fd77::1" : "10.78.0.1"; }
  const char* ServerIP() const { return v6 ? "fd77::2" : "10.78.0.2"; }
  std::string ServerAddr() const { return v6 ? std::string("[fd77::2]:4433") : std::string("10.78.0.2:4433"); }
};

// The sizes the client's path-MTU probes proved.
struct mtuEvents {
  std::mutex mu;
  std::vector<protocol::ByteCount> proved;
  TracerFunc Factory() {
    return [this](const vantle::util::ContextPtr&, protocol::Perspective, const protocol::ConnectionID&) {
      auto t = std::make_shared<logging::ConnectionTracer>();
      t->UpdatedMTU = [this](protocol::ByteCount m, bool) {
        std::lock_guard lk(mu);
        proved.push_back(m);
      };
      return t;
    };
  }
  protocol::ByteCount Largest() {
    std::lock_guard lk(mu);
    protocol::ByteCount m = 0;
    for (auto p : proved) m = std::max(m, p);
    return m;
  }
};

class SmallPathNetTest : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    // The refusals are logged at info level.
    utils::DefaultLogger().SetLogLevel(utils::LogLevel::Info);
    cli_ = std::make_unique<NetNamespace>("qmc");
    srv_ = std::make_unique<NetNamespace>("qms");
    ASSERT_TRUE(cli_->ok() && srv_->ok()) << cli_->error().Message() << srv_->error().Message();
    const Link& link = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        Ip(*cli_, {"link", "add", "c0", "type", "veth", "peer", "name", "s0", "netns", srv_->name()}));
    for (auto [ns, dev, ip] :
         {std::tuple{cli_.get(), "c0", link.ClientIP()}, std::tuple{srv_.get(), "s0", link.ServerIP()}}) {
      ASSERT_NO_FATAL_FAILURE(Ip(*ns, {"link", "set", dev, "mtu", std::to_string(link.mtu)}));
      std::vector<std::string> add = {"addr", "add", std::string(ip) + (link.v6 ? "/64" : "/24"), "dev", dev};
      if (link.v6) add.push_back("nodad");  // usable at once
      ASSERT_NO_FATAL_FAILURE(Ip(*ns, add));
      ASSERT_NO_FATAL_FAILURE(Ip(*ns, {"link", "set", dev, "up"}));
    }
    srv_->Run([&] {
      if (auto s = packetSocket::ListenUDP(*parseAddr(link.ServerAddr())); s.ok()) serverSock_ = *s;
    });
    cli_->Run([&] {
      const std::string any = link.v6 ? "[fd77::1]:0" : "10.78.0.1:0";
      if (auto s = packetSocket::ListenUDP(*parseAddr(any)); s.ok()) clientSock_ = *s;
    });
    ASSERT_TRUE(serverSock_ && clientSock_) << "no UDP socket in the namespaces";
    server_ = std::make_unique<Transport>();
    server_->Conn = serverSock_;
    client_ = std::make_unique<Transport>();
    client_->Conn = clientSock_;
  }
  // Runs on failure too: the transports close before their namespaces go.
  void TearDown() override {
    conn_.reset();
    client_.reset();
    server_.reset();
    cli_.reset();
    srv_.reset();
  }
  static void Ip(const NetNamespace& ns, std::vector<std::string> args) {
    auto r = ns.Ip(std::move(args));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  std::unique_ptr<NetNamespace> cli_, srv_;
  std::shared_ptr<packetSocket> serverSock_, clientSock_;
  std::unique_ptr<Transport> server_, client_;
  std::shared_ptr<Connection> conn_;
};

TEST_P(SmallPathNetTest, ConnectsAndSettlesBelowWhatTheLinkCarries) {
  const Link& link = GetParam();
  vantle::util::ScopedLogCapture logs;
  auto l = server_->Listen(testing::ServerTLS(), nullptr);
  ASSERT_TRUE(l.ok());
  testing::echoServer echo(*l);
  mtuEvents ev;
  Config cc;
  cc.Tracer = ev.Factory();
  auto [ctx, cancel] = vantle::util::WithTimeout(nullptr, 10s);
  auto c = client_->Dial(ctx, *parseAddr(link.ServerAddr()), testing::ClientTLS(), &cc);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  conn_ = *c;
  const std::string bulk(200 * 1024, 'x');
  ASSERT_EQ(testing::RoundTrip(*conn_, bulk), bulk);

  // Probes ride on traffic: round trips until the search came within 21 bytes of what
  // the link carries (at once where that is the start size) and both ends' first probe
  // (1342 bytes or more, above every link here) was refused by the kernel.
  const protocol::ByteCount start = link.v6 ? 1232 : 1252;
  auto refusals = [&] {
    size_t n = 0;
    for (const auto& e : logs.Entries()) n += e.message.find(kRefusedLine) != std::string::npos;
    return n;
  };
  const auto until = vantle::util::testutil::Soon();
  while ((std::max(ev.Largest(), start) < link.Carries() - 21 || refusals() < 2) &&
         std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(testing::RoundTrip(*conn_, "probe"), "probe");
  }
  EXPECT_GE(std::max(ev.Largest(), start), link.Carries() - 21);
  {
    std::lock_guard lk(ev.mu);
    for (auto m : ev.proved) EXPECT_LE(m, link.Carries()) << "a probe larger than the link was acknowledged";
  }
  // One line per connection, however many probes the kernel refused.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(testing::RoundTrip(*conn_, "more"), "more");
  EXPECT_EQ(refusals(), 2u);
  (void)conn_->CloseWithError(0, "");
}

INSTANTIATE_TEST_SUITE_P(Links, SmallPathNetTest,
                         ::testing::Values(Link{"IPv4MTU1300", false, 1300}, Link{"IPv4MTU1350", false, 1350},
                                           Link{"IPv6MTU1280", true, 1280}),
                         [](const ::testing::TestParamInfo<Link>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quic
