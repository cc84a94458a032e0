// The libp2p discovery routines in this process: how they end (the controller
// connected, the provision key changed, no relay to reserve on) and that they leave no
// thread or descriptor behind. The relay routine meets an in-process relay on
// loopback; the mDNS routine runs in a namespace whose veth carries multicast.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "internal/config/config.h"
#include "internal/controller/provision/overlay_discover.h"
#include "internal/database/database.h"
#include "internal/logger/log_lines_testing.h"
#include "model/controller_flags.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/multiformats/multibase.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "internal/network/dns/dns.h"
#include "platform/testing/dnsmasq.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "util/blocking_pool.h"
#include "util/testing/test_deadline.h"
#include "util/text.h"

namespace vantle::provision {
namespace {

namespace ctl = model::controller;
using namespace std::chrono_literals;

std::size_t Entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
// Threads besides the blocking pool's, whose idle ones leave only after 30 s.
std::size_t Threads() {
  util::DefaultBlockingPool().JoinExited();
  return Entries("/proc/self/task") - util::DefaultBlockingPool().Threads();
}
std::size_t Descriptors() { return Entries("/proc/self/fd"); }

// The counts come back once closing sockets and ending tasks are gone.
bool BackTo(std::size_t threads, std::size_t fds) {
  return util::testutil::Eventually([&] { return Threads() == threads && Descriptors() == fds; }, 50ms);
}

// Polls `pred` for up to `within`.
bool Within(std::chrono::seconds within, const std::function<bool()>& pred) {
  return util::testutil::EventuallyWithin(within, pred, 50ms);
}

// A routine on a thread of its own; Ended says whether it returned within `within`.
class Running {
 public:
  explicit Running(std::function<void()> fn) : t_([this, fn = std::move(fn)] {
    fn();
    done_ = true;
  }) {}
  ~Running() {
    if (t_.joinable()) t_.join();
  }
  bool Ended(std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return done_;
  }

 private:
  std::atomic<bool> done_{false};
  std::thread t_;
};

std::string PeerID() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  return p2p::peer::IDFromPrivateKey(*kp->priv)->String();
}

std::string KeyNaming(const std::string& controller, const std::string& relay) {
  const std::string json = fmt::format(R"({{"provision_key":"{}","relay_addresses":["{}"]}})", controller, relay);
  return *p2p::multibase::EncodeRaw(p2p::multibase::Encoding::Base64url,
                                    p2p::ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

// The relay routine's watch each second, and its passes two seconds apart (the first
// comes after the test has seen the reservation): what ends a run is seen within a
// second.
const RoutinePeriods kQuick{.watch = 1s, .mdnsPass = kMDNSPassInterval, .relayPass = 2s};

class OverlayRoutines : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(config::EnsureDirectories().ok());
    ASSERT_TRUE(database::Reset().ok());
    ASSERT_TRUE(database::SetFileName("vantle-agent.db").ok());
    ctl::IsConnectedController = 0;
  }
  void TearDown() override {
    ctl::IsConnectedController = 0;
    (void)database::Reset();
  }
  void UseKey(const std::string& key) {
    ASSERT_TRUE(config::SaveConfig(key, "box", true, false, "none", "none", "0", "0").ok());
  }
  platform::testing::TempRoot root_{"vantle-overlaydisc"};
};

TEST_F(OverlayRoutines, RelayRoutineEndsOnAConnectedControllerAChangedKeyOrNoRelay) {
  auto relayHost = p2p::config::New({p2p::config::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})});
  ASSERT_TRUE(relayHost) << relayHost.error().Message();
  auto relay = p2p::circuitv2::relay::Relay::New(**relayHost);
  ASSERT_TRUE(relay) << relay.error().Message();
  const std::string relayAddr = (*relayHost)->Addrs().front().String() + "/p2p/" + (*relayHost)->ID().String();
  const std::string controller = PeerID();

  // Nobody at the relay's address: the routine gives up at once.
  {
    UseKey(KeyNaming(controller, "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + (*relayHost)->ID().String()));
    logger::LogLines lines;
    Running r([] { RelayDiscover(util::Background()); });
    ASSERT_TRUE(r.Ended(30s));
    EXPECT_TRUE(lines.Find("no relay peers found, stopping relay discover")) << lines.Text();
  }
  const std::size_t threads = Threads(), fds = Descriptors();

  struct Case {
    const char* name;
    std::function<void(OverlayRoutines&)> stop;
    const char* line;
  };
  const Case cases[] = {
      {"key changed", [&](OverlayRoutines& t) { t.UseKey(KeyNaming(PeerID(), relayAddr)); },
       "provision key changed, stopping relay discover"},
      {"key emptied", [](OverlayRoutines& t) { t.UseKey(""); }, "provision key is empty, stopping relay discover"},
      {"controller connected", [](OverlayRoutines&) { ctl::IsConnectedController = 1; },
       "control plane connected, stopping relay discover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::IsConnectedController = 0;
    UseKey(KeyNaming(controller, relayAddr));
    logger::LogLines lines;
    Running r([] { RelayDiscover(util::Background(), kQuick); });
    // Reserved (until a pass that misses the controller closes the relay's connection),
    // and a pass looks for the controller, who is not there.
    ASSERT_TRUE(util::testutil::Eventually([&] { return lines.Find("found 1 relay peers"); }, 50ms)) << lines.Text();
    EXPECT_EQ((*relay)->Reservations(), 1u);
    ASSERT_TRUE(util::testutil::Eventually([&] { return lines.Find("attempting to discover control plane"); }, 50ms))
        << lines.Text();
    c.stop(*this);
    EXPECT_TRUE(r.Ended(12s)) << lines.Text();
    EXPECT_TRUE(lines.Find(c.line)) << lines.Text();
    EXPECT_TRUE(lines.Find("stop monitoring relay connections")) << lines.Text();
  }
  EXPECT_TRUE(BackTo(threads, fds)) << Threads() << " threads (" << threads << " before), " << Descriptors()
                                    << " descriptors (" << fds << " before)";
  (void)(*relay)->Close();
  (void)(*relayHost)->Close();
}

// The on-premises ".local" name through a real resolver and name server: its address
// fills both relay templates, and another address moves the relay.
TEST_F(OverlayRoutines, OnPremisesRelayFollowsItsName) {
  if (!platform::testing::Dnsmasq::Available()) GTEST_SKIP() << "dnsmasq is not installed";
  const std::string relayID = PeerID();
  const DiscoveryRelaySettings settings{{}, "controller.local", relayID};
  const auto relayAt = [&](platform::testing::Dnsmasq& dns) {
    network::ControllerResolver::Options o;
    o.servers = {dns.server()};
    o.fallback = std::vector<std::string>{};
    o.cache_path = root_.path() + "/resolver-cache.json";
    network::ControllerResolver resolver(o);
    auto peers = getRelayPeers({}, settings, [&](std::string_view name) { return resolver.Resolve(name); });
    std::vector<std::string> addrs;
    for (const auto& [id, info] : peers) {
      for (const auto& m : info.Addrs) addrs.push_back(id.String() + " " + m.String());
    }
    return addrs;
  };
  for (const char* ip : {"10.0.0.7", "10.0.0.8"}) {
    platform::testing::Dnsmasq dns({.hosts = {{"controller.local", ip}}, .txt = {}, .local_domain = "local"});
    ASSERT_TRUE(dns.ok()) << dns.error().Message();
    EXPECT_EQ(relayAt(dns), (std::vector<std::string>{relayID + " /ip4/" + ip + "/udp/4002/quic-v1",
                                                      relayID + " /ip4/" + ip + "/tcp/4002"}));
    EXPECT_EQ(dns.Queries("A", "controller.local"), 1);
  }
}

// Through RunDiscover: a changed key ends the run, and the next tick starts one with
// the new key's controller.
TEST_F(OverlayRoutines, ANewKeyGetsARunOfItsOwn) {
  auto relayHost = p2p::config::New({p2p::config::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})});
  ASSERT_TRUE(relayHost) << relayHost.error().Message();
  auto relay = p2p::circuitv2::relay::Relay::New(**relayHost);
  ASSERT_TRUE(relay) << relay.error().Message();
  const std::string relayAddr = (*relayHost)->Addrs().front().String() + "/p2p/" + (*relayHost)->ID().String();
  database::controller::ProvisionOptionDB relayOnly;
  relayOnly.DisableMulticast = relayOnly.DisableMDNS = true;
  ASSERT_TRUE(database::RebuildSave(*database::Database(), relayOnly).ok());
  const std::string first = PeerID(), second = PeerID();
  UseKey(KeyNaming(first, relayAddr));

  logger::LogLines lines;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // Ticks a second apart (the routine's are 5 s): the new run starts at the first tick
  // after the old one ended, whatever the tick.
  Running discover([ctx = ctx] { RunDiscover(ctx, OverlayDiscoveryRoutines(), std::chrono::seconds(1)); });
  const auto attempts = [&](const std::string& id) {
    return lines.Matching("attempting to discover control plane " + util::ShortString(id)).size();
  };
  // The first tick, the reservation, the first pass (5 s).
  ASSERT_TRUE(Within(20s, [&] { return attempts(first) > 0; })) << lines.Text();
  UseKey(KeyNaming(second, relayAddr));
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Within(15s, [&] { return lines.Find("provision key changed"); })) << lines.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 11s);
  const std::size_t firstAttempts = attempts(first);
  EXPECT_TRUE(Within(20s, [&] { return attempts(second) > 0; })) << lines.Text();
  EXPECT_EQ(attempts(first), firstAttempts);
  cancel();
  EXPECT_TRUE(discover.Ended(15s));
  (void)(*relay)->Close();
  (void)(*relayHost)->Close();
}

TEST_F(OverlayRoutines, MDNSRoutineEndsOnAConnectedController) {
  if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  platform::testing::NetNamespace a("oda"), b("odb");
  ASSERT_TRUE(a.ok() && b.ok());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "oda0", "type", "veth", "peer", "name", "odb0", "netns", b.name()},
           {"addr", "add", "10.87.0.1/24", "dev", "oda0"},
           {"link", "set", "oda0", "up"},
           {"route", "add", "224.0.0.0/4", "dev", "oda0"}}) {
    ASSERT_TRUE(a.Ip(args)) << args[0];
  }
  ASSERT_TRUE(b.Ip({"link", "set", "odb0", "up"}));
  UseKey(PeerID());

  const auto once = [&] {
    logger::LogLines lines;
    std::atomic<bool> done{false};
    std::thread t = a.Spawn([&] {
      MDNSDiscover(util::Background());
      done = true;
    });
    const bool started =
        util::testutil::Eventually([&] { return lines.Find("mDNS service started successfully"); }, 50ms);
    ctl::IsConnectedController = 1;
    const auto deadline = std::chrono::steady_clock::now() + 12s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    const bool ended = done;
    t.join();
    ctl::IsConnectedController = 0;
    EXPECT_TRUE(started) << lines.Text();
    EXPECT_TRUE(ended) << lines.Text();
    EXPECT_TRUE(lines.Find("control plane connected, stopping mDNS discover")) << lines.Text();
  };
  // The first run starts what lives for the process (pools, timers).
  once();
  const std::size_t threads = Threads(), fds = Descriptors();
  once();
  EXPECT_TRUE(BackTo(threads, fds)) << Threads() << " threads (" << threads << " before), " << Descriptors()
                                    << " descriptors (" << fds << " before)";
}

}  // namespace
}  // namespace vantle::provision
