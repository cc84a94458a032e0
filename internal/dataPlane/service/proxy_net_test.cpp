// Proxies on a real tunnel address: a TUN device in a network namespace of the test's
// own carries 10.8.0.5, services listen on 127.0.0.1 only. Needs root; skipped
// otherwise.
#include <gtest/gtest.h>

#include "internal/dataPlane/service/proxy.h"
#include "internal/dataPlane/service/proxy_test_util.h"
#include "platform/net_config.h"
#include "platform/testing/netns.h"
#include "platform/tun_device.h"

namespace vantle::dataplane::service {
namespace {

using namespace testing;
// Drives a plain TCP proxy and an HTTPS proxy end to end over a tunnel address held by a TUN
// device in a private network namespace. Each forwards to a service on loopback, and the test
// checks both what the client gets back and what the service saw. Setup, proxies and checks run
// inside ns.Run, because the address is configured in that namespace. The last step stops the
// proxies and checks that they are gone.
constexpr const char* kTunnel = "10.8.0.5";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProxyNetTest, TcpAndHttpsReachLoopbackServicesFromTheTunnelAddress) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  platform::testing::NetNamespace ns("vsvc");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();

  ns.Run([&] {
    auto tun = platform::TunDevice::Open("vsvc0");
    ASSERT_TRUE(tun.ok()) << tun.error().Message();
    auto idx = platform::LinkIndex((*tun)->Name());
    ASSERT_TRUE(idx.ok());
    ASSERT_TRUE(platform::AddAddress(*idx, {platform::IPAddr::V4(10, 8, 0, 5), 24, {}}).ok());
    ASSERT_TRUE(platform::SetLinkUp(*idx, true).ok());

    TestServer echo("127.0.0.1", Echo);
    HttpTarget web("127.0.0.1");

    ASSERT_TRUE(ensureProxy("tcp", kTunnel, "127.0.0.1", std::to_string(echo.port()), false, "7001").ok());
    {
      Sock c = Connect(kTunnel, 7001);
      SendAll(c.get(), "through the tunnel address");
      // 26 is the exact length of the text sent, so the whole echo is compared.
      EXPECT_EQ(ReadUpTo(c.get(), 26), "through the tunnel address");
    }
    // The service sees the tunnel address as its caller, never loopback.
    ASSERT_EQ(echo.peers().size(), 1u);
    EXPECT_EQ(echo.peers()[0], kTunnel);

    ASSERT_TRUE(ensureProxy("tcp", kTunnel, "127.0.0.1", std::to_string(web.port()), true, "7443").ok());
    // The request carries a forged X-Forwarded-For and a Connection header; the checks below
    // expect neither to reach the service.
    std::string res = HttpsExchange(kTunnel, 7443,
                                    "GET /a?b=1 HTTP/1.1\r\nHost: svc.example:7443\r\n"
                                    "X-Forwarded-For: 6.6.6.6\r\nConnection: close\r\n\r\n",
                                    "127.0.0.1");
    // rfind with position 0 matches just at the start, so this is a prefix test.
    EXPECT_EQ(res.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << res;
    EXPECT_TRUE(res.ends_with("\r\n\r\nok")) << res;
    auto heads = web.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string& h = heads[0];
    EXPECT_EQ(h.rfind("GET /a?b=1 HTTP/1.1\r\n", 0), 0u) << h;
    EXPECT_TRUE(Has(h, "Host: 127.0.0.1:" + std::to_string(web.port()) + "\r\n")) << h;
    EXPECT_TRUE(Has(h, "X-Forwarded-Proto: https\r\n")) << h;
    EXPECT_TRUE(Has(h, "X-Forwarded-Host: svc.example:7443\r\n")) << h;
    EXPECT_TRUE(Has(h, "X-Forwarded-For: 127.0.0.1\r\n")) << h;
    EXPECT_FALSE(Has(h, "6.6.6.6")) << h;
    EXPECT_FALSE(Has(h, "Connection:")) << h;

    stopAllProxies();
    EXPECT_FALSE(proxyStatus("https", kTunnel, "7443", true).running);
    // A descriptor of -1 means the connection failed, so the listener on 7001 is closed.
    EXPECT_EQ(Connect(kTunnel, 7001).get(), -1);
  });
}

}  // namespace
}  // namespace vantle::dataplane::service
