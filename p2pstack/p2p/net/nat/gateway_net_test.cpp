// Discovery and mappings against gateways in network namespaces: Debian's miniupnpd
// (UPnP IGD and NAT-PMP), checked with upnpc and natpmpc, and a fake IGD for the rows
// a real gateway cannot show.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "p2pstack/p2p/net/nat/gateway.h"
#include "p2pstack/p2p/net/nat/nat.h"
#include "p2pstack/p2p/net/nat/testkit/fake_igd.h"
#include "p2pstack/p2p/net/nat/testkit/gateway_fixture.h"
#include "p2pstack/p2p/net/nat/testkit/round_stepper.h"
#include "platform/testing/netns.h"
#include "util/fd.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"

namespace p2p::nat {
namespace {

using namespace std::chrono_literals;
using internal::NAT;
using testkit::FakeIGD;
using testkit::FakeIGDConfig;
using testkit::HomeNetwork;
using util::testutil::Soon;

constexpr std::string_view kWANConnectionDevice1 = "urn:schemas-upnp-org:device:WANConnectionDevice:1";

internal::DiscoveryOptions QuickSearch() {
  internal::DiscoveryOptions o;
  o.search_wait = 1s;
  o.general_search_wait = 1500ms;
  return o;
}

Options QuickOptions() {
  Options o;
  o.discovery = QuickSearch();
  return o;
}

// A deadline for one exchange with a gateway. A test that runs several (discoveries,
// mappings, upnpc runs that each wait out their own search) gives each its own: one
// budget for the whole sequence runs out on a loaded machine before the last request.
util::ContextPtr StepCtx() { return util::WithTimeout(util::Background(), 10s).first; }

// Polls `pred` until it holds or the shared deadline passes; each poll runs upnpc.
bool WaitUntil(const std::function<bool()>& pred) { return vantle::util::testutil::Eventually(pred, 10ms); }

std::string Upnpc(HomeNetwork& net) { return net.lan().Exec({"upnpc", "-l"}).value_or(std::string("upnpc failed")); }

// Moves the gateway out and leaves a null pointer in its place, which is why the loop tests n
// before asking for its type.
std::unique_ptr<NAT> Take(internal::natsAndErrs& found, std::string_view type) {
  for (auto& n : found.nats) {
    if (n && n->Type() == type) return std::move(n);
  }
  return nullptr;
}

class GatewayNetTest : public ::testing::Test {
 protected:
  // The network is built with the fixture, before SetUp runs, so its outcome is checked here.
  // Without the needed rights the test is skipped, not failed.
  void SetUp() override {
    if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(net_.ok()) << net_.error().Message();
  }
  HomeNetwork net_;
};

using MiniUPnPdTest = GatewayNetTest;

TEST_F(MiniUPnPdTest, DiscoversBothKindsAndMapsOverUPnP) {
  testkit::MiniUPnPd daemon(net_);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  // A failed ASSERT inside the lambda leaves the lambda and not the test, so code after Run still
  // executes.
  net_.lan().Run([&] {
    auto found = internal::discoverNATs(StepCtx(), QuickSearch());
    std::vector<std::string> types;
    for (auto& n : found.nats) {
      types.push_back(n->Type());
      EXPECT_EQ(n->GetDeviceAddress()->String(), testkit::kGatewayLanIP);
      EXPECT_EQ(n->GetInternalAddress()->String(), testkit::kNodeIP);
    }
    EXPECT_NE(std::find(types.begin(), types.end(), "NAT-PMP"), types.end()) << fmt::format("{}", fmt::join(types, ","));
    // Takes the UPnP gateway out of the list, so the mapping below goes over UPnP whichever kind
    // DiscoverNAT would pick.
    auto upnp = Take(found, "UPNP (IP2)");  // miniupnpd reports IGD version 2
    ASSERT_TRUE(upnp) << fmt::format("{}", fmt::join(types, ","));

    // The choice: every candidate is on the default gateway, so the last one found.
    auto chosen = DiscoverNAT(StepCtx(), QuickOptions());
    ASSERT_TRUE(chosen) << chosen.error().Message();
    (void)(*chosen)->Close();

    auto nat = NewNAT(std::move(upnp));
    ASSERT_TRUE(nat);
    ASSERT_TRUE((*nat)->AddMapping(StepCtx(), "udp", 4001));
    auto m = (*nat)->GetMapping("udp", 4001);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Addr().String(), testkit::kWanIP);
    // The bounds of RandomExternalPort: 10000 plus a remainder of at most 55534.
    EXPECT_GE(m->port, 10000);
    EXPECT_LE(m->port, 65534);
    // For port 12345 the row starts "UDP 12345->". The width of 5 adds no padding, since the port
    // has at least five digits.
    const std::string row = fmt::format("UDP {:5}->{}:4001  'libp2p'", m->port, testkit::kNodeIP);
    EXPECT_NE(Upnpc(net_).find(row), std::string::npos) << Upnpc(net_);

    ASSERT_TRUE((*nat)->RemoveMapping(StepCtx(), "udp", 4001));
    // Searches by the internal endpoint, so the row would be found under any external port.
    EXPECT_EQ(Upnpc(net_).find("->192.168.77.10:4001"), std::string::npos);

    // This mapping is left in place on purpose, to show that Close deletes what was not removed by
    // hand.
    ASSERT_TRUE((*nat)->AddMapping(StepCtx(), "tcp", 4002));
    ASSERT_TRUE((*nat)->GetMapping("tcp", 4002));
    EXPECT_NE(Upnpc(net_).find("TCP"), std::string::npos);
    ASSERT_TRUE((*nat)->Close());
    EXPECT_EQ(Upnpc(net_).find("->192.168.77.10:4002"), std::string::npos) << Upnpc(net_);
  });
}

TEST_F(MiniUPnPdTest, MapsOverNATPMPAndDeletesOnClose) {
  testkit::MiniUPnPd daemon(net_);
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  net_.lan().Run([&] {
    // One budget serves the whole test here: discoverNATPMP runs no SSDP search, so no search wait
    // eats into it.
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 10s);
    auto gw = internal::discoverNATPMP(ctx);
    ASSERT_TRUE(gw) << gw.error().Message();
    auto nat = NewNAT(std::move(*gw));
    ASSERT_TRUE(nat);
    EXPECT_EQ((*nat)->Type(), "NAT-PMP");
    ASSERT_TRUE((*nat)->AddMapping(ctx, "udp", 4003));
    auto m = (*nat)->GetMapping("udp", 4003);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ip.size(), 16u);  // IPv4-mapped, as the gateway layer gives it
    // Asks the daemon for its public address with a separate client, so the address in the mapping
    // is not checked against this code's own reading.
    const auto pmp = net_.lan().Exec({"natpmpc", "-g", testkit::kGatewayLanIP});
    ASSERT_TRUE(pmp);
    EXPECT_NE(pmp->find(fmt::format("Public IP address : {}", m->Addr().String())), std::string::npos) << *pmp;
    const std::string row = fmt::format("UDP {:5}->{}:4003", m->port, testkit::kNodeIP);
    // The mapping was made over NAT-PMP but is looked up over UPnP: the daemon lists both kinds in
    // one table.
    EXPECT_NE(Upnpc(net_).find(row), std::string::npos) << Upnpc(net_);
    ASSERT_TRUE((*nat)->Close());  // sends the NAT-PMP delete
    EXPECT_EQ(Upnpc(net_).find("->192.168.77.10:4003"), std::string::npos) << Upnpc(net_);
  });
}

using FakeIGDTest = GatewayNetTest;

TEST_F(FakeIGDTest, V2ServiceOnV1DeviceAndDisabledNATAreNotUsed) {
  FakeIGDConfig cfg;
  cfg.flat = true;
  cfg.service_type = "urn:schemas-upnp-org:service:WANIPConnection:2";
  FakeIGD igd(net_, cfg);
  ASSERT_TRUE(igd.ok()) << igd.error().Message();
  net_.lan().Run([&] {
    // Runs a single targeted search instead of the whole discovery, so errors from the other
    // searches and from NAT-PMP do not disturb the count below.
    auto found = internal::discoverSearchTarget(util::Background(), kWANConnectionDevice1, QuickSearch());
    EXPECT_TRUE(found.nats.empty());
    ASSERT_EQ(found.errs.size(), 1u);
    // VisitRoot reports this when the root device itself is WANConnectionDevice:1, so the fake has
    // to serve that type at the root.
    EXPECT_EQ(found.errs[0].Message(), "found V2 service on V1 device");
  });
}

TEST_F(FakeIGDTest, NATDisabledIsNotUsed) {
  FakeIGDConfig cfg;
  cfg.nat_enabled = false;
  FakeIGD igd(net_, cfg);
  ASSERT_TRUE(igd.ok()) << igd.error().Message();
  net_.lan().Run([&] {
    auto found = internal::discoverSearchTarget(util::Background(), kWANConnectionDevice1, QuickSearch());
    EXPECT_TRUE(found.nats.empty());
    // Disabled NAT is a valid answer, so it leaves no error either.
    EXPECT_TRUE(found.errs.empty());
  });
  auto reqs = igd.requests();
  // The status query is the sole action sent: nothing further is asked of a gateway that says NAT
  // is off.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].action, "GetNATRSIPStatus");
}

TEST_F(FakeIGDTest, PermanentLeasesAndRefusedRememberedPort) {
  FakeIGD igd(net_, FakeIGDConfig{});
  ASSERT_TRUE(igd.ok()) << igd.error().Message();
  igd.SetOnlyPermanentLeases(true);
  // Time stands still until the test moves it, so renewals happen at chosen moments and not during
  // the checks between them.
  util::ManualClock clock;
  util::TimerService timers(clock);
  testkit::RoundStepper rounds(clock, timers);  // the NAT below starts at this reading
  net_.lan().Run([&] {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 10s);
    auto gw = internal::DiscoverGateway(ctx, QuickSearch());
    ASSERT_TRUE(gw) << gw.error().Message();
    EXPECT_EQ((*gw)->Type(), "UPNP (IP1)");
    // UPnPTask goes on to the general search when the targeted ones gave no gateway, so a count of
    // 0 shows they were enough.
    EXPECT_EQ(igd.searches("ssdp:all"), 0);  // the targeted searches found it

    Options o;
    o.timers = &timers;
    auto nat = NewNAT(std::move(*gw), o);
    ASSERT_TRUE(nat);
    ASSERT_TRUE((*nat)->AddMapping(ctx, "udp", 4001));
    auto m = (*nat)->GetMapping("udp", 4001);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Addr().String(), testkit::kWanIP);
    auto mappings = igd.mappings();
    ASSERT_EQ(mappings.size(), 1u);
    const auto& [port, req] = *mappings.begin();
    EXPECT_EQ(port, m->port);
    EXPECT_EQ(req.lease, 0);  // after the refusals of a 60 s lease
    EXPECT_EQ(req.description, "libp2p");
    EXPECT_EQ(req.client, testkit::kNodeIP);
    EXPECT_EQ(req.protocol, "UDP");
    int with_lease = 0;
    // The comparison adds 1 for each AddPortMapping request that carried the 60 second lease.
    for (const auto& r : igd.requests()) with_lease += r.action == "AddPortMapping" && r.lease == 60;
    EXPECT_EQ(with_lease, 3);  // three random ports asked for with the lease, each refused

    // The renewal asks for the remembered port; refused, it takes a random one.
    const std::uint16_t first = m->port;
    igd.RefuseExternalPort(first);
    // Leases are accepted again, so the refused port is what forces the change, not the lease.
    igd.SetOnlyPermanentLeases(false);
    // The steps to 20 and then 40 seconds are each a third of the 60 second lease, so the mapping
    // is renewed well before it would run out.
    ASSERT_TRUE(rounds.AdvanceTo(20s));
    // Polls until the port differs from the first. The mapping may be missing for a moment, so it
    // is tested before its port is read.
    ASSERT_TRUE(WaitUntil([&] {
      auto now = (*nat)->GetMapping("udp", 4001);
      return now && now->port != first;
    }));
    const std::uint16_t second = (*nat)->GetMapping("udp", 4001)->port;
    EXPECT_GE(second, 10000);
    EXPECT_LE(second, 65534);
    // Remembered: the next renewal asks for it first.
    const std::size_t before = igd.requests().size();
    // The request count was taken before the clock moves, so whatever this renewal sends lies at
    // or after that index.
    ASSERT_TRUE(rounds.AdvanceTo(40s));
    // Finds the first mapping request of the new round, which shows the order of attempts: the
    // remembered port has to come before any random one.
    auto first_add_after = [&]() -> std::optional<FakeIGD::Request> {
      auto r = igd.requests();
      for (std::size_t i = before; i < r.size(); ++i) {
        if (r[i].action == "AddPortMapping") return r[i];
      }
      return std::nullopt;
    };
    ASSERT_TRUE(WaitUntil([&] { return first_add_after().has_value(); }));
    EXPECT_EQ(first_add_after()->external_port, second);
    ASSERT_TRUE((*nat)->Close());
    // Close must delete the mapping under its current port, not the one it was first given.
    EXPECT_EQ(igd.mappings().count(second), 0u);
  });
}

// A listener that records whether anyone connected.
struct LoopbackTrap {
  util::UniqueFd fd;
  std::uint16_t port = 0;
  // A zero time-out makes this a look and not a wait. A listening socket is readable once a
  // connection is queued, so nothing has to be accepted.
  bool Connected() const {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

LoopbackTrap MakeTrap() {
  LoopbackTrap t;
  t.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero, so bind picks a free one, and getsockname reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(t.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(t.fd.get(), 4);
  socklen_t len = sizeof a;
  ::getsockname(t.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  t.port = ntohs(a.sin_port);
  return t;
}

TEST_F(FakeIGDTest, ForgedLocationsAreNotFollowedAndNoGatewayListsEveryError) {
  FakeIGDConfig cfg;
  cfg.answer_targeted = false;
  FakeIGD igd(net_, cfg);
  ASSERT_TRUE(igd.ok()) << igd.error().Message();
  net_.lan().Run([&] {
    LoopbackTrap trap = MakeTrap();
    // The answer comes from the gateway's address but points at loopback on this host, where the
    // trap would notice a fetch.
    igd.AddForgedAnswer(fmt::format("http://127.0.0.1:{}/rootDesc.xml", trap.port), testkit::kGatewayLanIP);
    igd.AddForgedAnswer(igd.location("/other.xml"), "192.168.77.2");  // names a host other than its sender

    auto [ctx, cancel] = util::WithTimeout(util::Background(), 10s);
    auto nat = DiscoverNAT(ctx, QuickOptions());
    ASSERT_FALSE(nat);
    // Gets the payload back from the general error, so the list of causes can be compared with the
    // text built from it.
    const auto* none = nat.error().As<internal::NoNATFoundError>();
    ASSERT_NE(none, nullptr) << nat.error().Message();
    std::vector<std::string> texts;
    for (const auto& e : none->Errs()) texts.push_back(e.Message());
    EXPECT_EQ(nat.error().Message(), fmt::format("no NAT found: [{}]", fmt::join(texts, "; ")));
    EXPECT_TRUE(nat.error().Message().starts_with("no NAT found: ["));
    // Two forged answers to each of the three searches, and the NAT-PMP probe.
    EXPECT_EQ(texts.size(), 7u) << nat.error().Message();
    // Unwrapping gives the same number of causes, so callers can search them for a particular
    // error.
    EXPECT_EQ(util::Unwrap(nat.error()).size(), texts.size());
    EXPECT_FALSE(trap.Connected());
  });
  // The second forged location names a page on the fake gateway itself, so its hit count shows
  // that the refusal came before any fetch.
  EXPECT_EQ(igd.hits("/other.xml"), 0);
  EXPECT_EQ(igd.searches("ssdp:all"), 1);  // both targeted searches found nothing
}

TEST_F(FakeIGDTest, GeneralSearchFollowsAtMostThreeGateways) {
  FakeIGDConfig cfg;
  cfg.answer_targeted = false;
  cfg.general_answers = 5;
  FakeIGD igd(net_, cfg);
  ASSERT_TRUE(igd.ok()) << igd.error().Message();
  util::ScopedLogCapture logs;
  net_.lan().Run([&] {
    // Called directly, so the count holds gateways of the general search alone.
    auto found = internal::discoverUPNP_GenIGDev(util::Background(), QuickSearch());
    EXPECT_EQ(found.nats.size(), 3u);
  });
  // Pages 0, 1 and 2 are fetched once each and pages 3 and 4 not at all, so answers past the limit
  // cost no request.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(igd.hits(fmt::format("/igd{}.xml", i)), i < 3 ? 1 : 0) << i;
  // The message is logged when a fourth matching answer turns up, so exactly three answers would
  // not produce it.
  EXPECT_TRUE(logs.Find("found more than maxIGDevs UPnP devices, stopping search"));
}

}  // namespace
}  // namespace p2p::nat
