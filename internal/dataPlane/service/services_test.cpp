// The services list over real listeners on 127.0.0.x and a real profile database.
#include "internal/dataPlane/service/services.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/service/proxy.h"
#include "internal/dataPlane/service/proxy_test_util.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/database/db_test_util.h"

namespace vantle::dataplane::service {
namespace {

using namespace testing;

class ServicesTest : public database::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    invalidateServicesCache();
  }
  void TearDown() override {
    stopAllProxies();
    invalidateServicesCache();
    DatabaseTest::TearDown();
  }
  static const Service* Find(const ServicesOutput& out, const std::string& key) {
    for (const auto& s : model::Items(out.Services)) {
      if (serviceMapKey(s.Protocol, s.Port) == key) return &s;
    }
    return nullptr;
  }
  static ServicesOutput Fresh() {
    auto r = List(true);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : ServicesOutput{};
  }
  // A port nothing listens on (bound and released).
  static std::string UnusedPort() {
    Sock s = Bound(SOCK_STREAM, "127.0.0.1");
    return std::to_string(LocalPort(s.get()));
  }
};

TEST_F(ServicesTest, ListsListenersWithTheirPreferredAddress) {
  Sock tcp = Bound(SOCK_STREAM, "127.0.0.5");
  Sock udp = Bound(SOCK_DGRAM, "127.0.0.6");
  // One port on the wildcard and on a specific address: the specific one is shown.
  Sock wild = Bound(SOCK_STREAM, "0.0.0.0", 0, true);
  uint16_t shared = LocalPort(wild.get());
  Sock specific = Bound(SOCK_STREAM, "127.0.0.7", shared, true);
  ASSERT_GE(specific.get(), 0);
  // A connected datagram socket is no service.
  Sock connected = Bound(SOCK_DGRAM, "127.0.0.8");
  auto to = Addr("127.0.0.1", 9);
  ::connect(connected.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);

  auto out = Fresh();
  EXPECT_TRUE(out.Status);
  std::string tport = std::to_string(LocalPort(tcp.get()));
  const Service* t = Find(out, "tcp:" + tport);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ListenIP, "127.0.0.5");
  EXPECT_EQ(t->Name, tport + "/tcp");
  EXPECT_EQ(t->Type, "other");
  EXPECT_FALSE(t->ProxyAvailable);  // no tunnel address yet
  const Service* u = Find(out, "udp:" + std::to_string(LocalPort(udp.get())));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->ListenIP, "127.0.0.6");
  EXPECT_EQ(u->Type, "other");
  const Service* w = Find(out, "tcp:" + std::to_string(shared));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ListenIP, "127.0.0.7");
  EXPECT_EQ(Find(out, "udp:" + std::to_string(LocalPort(connected.get()))), nullptr);
}

TEST_F(ServicesTest, StoredSettingsCacheAndWhitelistSwitch) {
  Sock tcp = Bound(SOCK_STREAM, "127.0.0.5");
  std::string port = std::to_string(LocalPort(tcp.get()));
  std::string idle_white = UnusedPort(), idle_plain = UnusedPort();

  Service named;
  named.Protocol = " TCP";
  named.Port = port;
  named.Name = "db";
  named.Username = "admin";
  named.Whitelist = true;
  ASSERT_TRUE(Edit(named).ok());
  Service w;
  w.Protocol = "tcp";
  w.Port = idle_white;
  w.Whitelist = true;
  ASSERT_TRUE(Edit(w).ok());
  w.Port = idle_plain;
  w.Whitelist = false;
  ASSERT_TRUE(Edit(w).ok());
  Service bad = w;
  bad.Port = "0";
  EXPECT_FALSE(Edit(bad).ok());

  auto out = Fresh();
  const Service* s = Find(out, "tcp:" + port);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Name, "db");
  EXPECT_EQ(s->Username, "admin");
  EXPECT_EQ(s->Type, "other");
  EXPECT_EQ(s->ProxyPort, port);  // an empty proxy port is stored as the port
  EXPECT_TRUE(s->Whitelist);
  const Service* idle = Find(out, "tcp:" + idle_white);
  ASSERT_NE(idle, nullptr);  // whitelisted: listed while nothing listens
  EXPECT_EQ(idle->Name, "");
  EXPECT_EQ(Find(out, "tcp:" + idle_plain), nullptr);

  // The cached list until a refresh, an edit or a switch change.
  Sock late = Bound(SOCK_STREAM, "127.0.0.5");
  std::string late_key = "tcp:" + std::to_string(LocalPort(late.get()));
  auto cached = List();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(Find(*cached, late_key), nullptr);
  EXPECT_FALSE(cached->WhitelistEnabled);
  ASSERT_TRUE(SetWhitelistEnabled(true).ok());
  auto after = List();
  ASSERT_TRUE(after.ok());
  EXPECT_NE(Find(*after, late_key), nullptr);
  EXPECT_TRUE(after->WhitelistEnabled);
  EXPECT_EQ(GetWhitelistEnabled().value_or(false), true);

  // The switch and the whitelisted services are this node's own rules.
  auto syn_to = [](uint16_t p) {
    std::vector<uint8_t> pkt(40, 0);
    pkt[0] = 0x45;
    pkt[9] = 6;
    pkt[22] = uint8_t(p >> 8);
    pkt[23] = uint8_t(p);
    pkt[33] = 0x02;
    return pkt;
  };
  EXPECT_TRUE(IsPacketAllowedByWhitelist(syn_to(uint16_t(std::stoi(port)))));
  EXPECT_TRUE(IsPacketAllowedByWhitelist(syn_to(uint16_t(std::stoi(idle_white)))));
  EXPECT_FALSE(IsPacketAllowedByWhitelist(syn_to(uint16_t(std::stoi(idle_plain)))));
  ASSERT_TRUE(SetWhitelistEnabled(false).ok());
  EXPECT_TRUE(IsPacketAllowedByWhitelist(syn_to(uint16_t(std::stoi(idle_plain)))));
}

// A proxy on the node's tunnel address follows the stored settings; its own listener
// (on another port) neither hides the service nor stops the proxy.
TEST_F(ServicesTest, ProxyFollowsTheStoredSettings) {
  ASSERT_TRUE(cfg::GetOrInitCfg(cfg::kDataPlaneIface).ok());
  model::dataplane::Node node;
  node.IpAddr = "127.0.0.9/8";
  ASSERT_TRUE(cfg::UpdateCfg(node).ok());
  ASSERT_EQ(TunnelIP(), "127.0.0.9");

  TestServer target("127.0.0.5", Echo);
  std::string port = std::to_string(target.port());
  std::string proxy_port = UnusedPort();
  Service s;
  s.Protocol = "tcp";
  s.Port = port;
  s.ListenIP = "127.0.0.5";
  s.ProxyEnabled = true;
  s.ProxyPort = proxy_port;
  ASSERT_TRUE(Edit(s).ok());

  for (int pass = 0; pass < 2; ++pass) {  // the second pass sees the proxy's listener too
    auto out = Fresh();
    const Service* svc = Find(out, "tcp:" + port);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->ListenIP, "127.0.0.5");
    EXPECT_TRUE(svc->ProxyAvailable);
    EXPECT_TRUE(svc->ProxyRunning) << svc->ProxyError;
    const Service* own = Find(out, "tcp:" + proxy_port);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->ListenIP, "127.0.0.9");
    EXPECT_FALSE(own->ProxyAvailable);
  }
  {
    Sock c = Connect("127.0.0.9", uint16_t(std::stoi(proxy_port)));
    SendAll(c.get(), "via proxy");
    EXPECT_EQ(ReadUpTo(c.get(), 9), "via proxy");
  }

  s.ProxyEnabled = false;
  ASSERT_TRUE(Edit(s).ok());
  auto out = Fresh();
  const Service* svc = Find(out, "tcp:" + port);
  ASSERT_NE(svc, nullptr);
  EXPECT_FALSE(svc->ProxyRunning);
  EXPECT_EQ(Find(out, "tcp:" + proxy_port), nullptr);
}

}  // namespace
}  // namespace vantle::dataplane::service
