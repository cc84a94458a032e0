// The relay keep-alive loop of both planes against p2p-testnode relays on the loopback
// of a namespace the test makes, its cycles paced by a manual clock: the failure count
// and the restart request, reservations, the relayed reach of offline peers, and the
// control plane's list with the on-premises entries.
#include "internal/overlay/relay_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/controller/controlPlane/p2p/node.h"
#include "internal/controller/controlPlane/p2p/relay.h"
#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/dataPlane/p2p/relay.h"
#include "internal/logger/log_lines_testing.h"
#include "platform/dns_resolver.h"
#include "platform/testing/dnsmasq.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"
#include "util/text.h"

namespace vantle::overlay {
namespace {

namespace ptest = platform::testing;
namespace dp = dataplane::overlay;
namespace cp = controlplane::overlay;
using namespace std::chrono_literals;
using util::testutil::Eventually;

std::string NewKey() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp.value().priv);
  return std::string(raw->begin(), raw->end());
}

std::string NewID() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  return p2p::peer::IDFromPrivateKey(*kp.value().priv).value().String();
}

int FreePort(const ptest::NetNamespace& ns) {
  return ns.Run([] {
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return int(ntohs(a.sin_port));
  });
}

// A test relay with a fixed identity and port, so that it can be stopped and started
// again under the same address. Stopped, its port is answered by another identity: a
// dial then fails at the handshake at once, where a silent port would cost the node's
// whole dial timeout per check.
struct TestRelay {
  TestRelay(const ptest::NetNamespace& ns, const std::string& dir, std::string name, std::string ttl = "")
      : ns(ns), key(dir + "/" + name + ".key"), port(FreePort(ns)), ttl(std::move(ttl)) {}
  bool Start() {
    if (impostor) impostor->Terminate();
    impostor.reset();
    std::vector<std::string> argv = {P2P_TESTNODE, "relay", Listen(), "--key", key};
    if (!also.empty()) argv.push_back(also + "/udp/" + std::to_string(port) + "/quic-v1");
    if (!ttl.empty()) argv.insert(argv.end(), {"--reservation-ttl", ttl});
    child = std::make_unique<ptest::NsChild>(ns, argv);
    id = child->WaitFor("peer ").substr(5);
    addr = child->WaitFor("/ip4/");
    return !id.empty() && !addr.empty();
  }
  std::string Listen() const { return "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1"; }
  void Stop() {
    child->Terminate();
    impostor = std::make_unique<ptest::NsChild>(ns, std::vector<std::string>{P2P_TESTNODE, "relay", Listen()});
    impostor->WaitFor("/ip4/");
  }
  const ptest::NetNamespace& ns;
  std::string also;  // a second listen address ("/ip4/<ip>"), same port
  std::unique_ptr<ptest::NsChild> impostor;
  std::string key;
  int port;
  std::string ttl;
  std::unique_ptr<ptest::NsChild> child;
  std::string id, addr;
};

// Counts the loop's cycles and moves the manual clock one interval at a time.
class Cycles {
 public:
  explicit Cycles(util::ManualClock& clock) : clock_(clock) {}
  std::function<void()> Hook() {
    return [this] { n_.fetch_add(1); };
  }
  // Waits for cycle `k` to end.
  bool WaitFor(int k) const {
    return Eventually([&] { return n_.load() >= k; });
  }
  // Starts the next cycle and waits for it to end.
  bool Next() {
    const int k = n_.load() + 1;
    clock_.Advance(kRelayCycleInterval);
    return WaitFor(k);
  }
  int Count() const { return n_.load(); }

 private:
  util::ManualClock& clock_;
  std::atomic<int> n_{0};
};

class RelayLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(ns_.ok());
  }
  void TearDown() override {
    End();
    if (node_) (void)node_->Close();
  }
  // Stops the loop and waits for its end.
  void End() {
    if (cancel_) cancel_();
    wg_.Wait();
  }
  // Ends the loop before the test's locals that its callbacks use go out of scope.
  struct EndFirst {
    RelayLoopTest* t;
    ~EndFirst() { t->End(); }
  };

  p2p::host::Host& Node(const PlaneTable& plane) {
    node_ = ns_.Run([&]() -> p2p::config::NodePtr {
      NodeParams params = &plane == &dp::kDataPlane ? dp::NodeParamsFor(wg_, NewKey(), 0, nullptr, nullptr)
                                                    : cp::NodeParamsFor(NewKey(), 0, nullptr, nullptr);
      params.listenIP = [] { return std::string("127.0.0.1"); };
      auto n = CreateNode(plane, nullptr, params);
      return n.ok() ? *n : nullptr;
    });
    EXPECT_TRUE(node_);
    return *node_;
  }

  size_t Count(const logger::LogLines& lines, std::string_view text) const { return lines.Matching(text).size(); }

  ptest::TempRoot root_{"vantle-relay-loop"};
  ptest::NetNamespace ns_{"orl"};
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  Cycles cycles_{clock_};
  util::WaitGroup wg_;
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  p2p::config::NodePtr node_;

  void Begin() { std::tie(ctx_, cancel_) = util::WithCancel(util::Background()); }
};

TEST_F(RelayLoopTest, FailedChecksCountToARestartRequestThatIsTakenBack) {
  logger::LogLines lines;
  TestRelay relay(ns_, root_.path(), "r1");
  ASSERT_TRUE(relay.Start()) << relay.child->Output();
  auto& host = Node(dp::kDataPlane);
  dp::RelayPlaneState plane;
  auto& st = plane.loop();
  Begin();
  wg_.Add(1);
  (void)dp::ConnectToRelayNodes(ctx_, host, wg_, plane, nullptr, {relay.addr}, {&timers_, cycles_.Hook(), nullptr});
  const std::string shortID = util::ShortString(relay.id);
  const auto relayID = p2p::peer::Decode(relay.id).value();

  // First cycle: connected and reserved.
  ASSERT_TRUE(cycles_.WaitFor(1));
  EXPECT_FALSE(relay.child->WaitFor("reservation granted ", 10s).empty()) << relay.child->Output();
  EXPECT_EQ(st.Ready(relay.id), std::optional<bool>(true));
  EXPECT_EQ(Count(lines, "successfully connected to relay peer " + shortID + ", now attempting to reserve"), 1u);
  // Found connected: no new reservation, no count.
  ASSERT_TRUE(cycles_.Next());
  EXPECT_EQ(Count(lines, "Current connection status to relay peer " + shortID + ": Connected"), 1u);
  EXPECT_EQ(relay.child->ReadLine(500ms), "");
  EXPECT_EQ(st.Attempts(relay.id), 0);

  relay.Stop();
  ASSERT_TRUE(Eventually([&] {
    return host.Network()->Connectedness(relayID) != p2p::network::Connectedness::Connected;
  }));
  const std::string failed = "failed to connect to relay peer " + shortID;
  const std::string restart =
      "relay peer " + shortID + " failed 5 consecutive checks, requesting dataplane restart";
  // Checks 1 to 4 each dial; the fifth dials nothing and raises the flag, once.
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(cycles_.Next());
    EXPECT_EQ(st.Attempts(relay.id), k);
    EXPECT_EQ(Count(lines, failed), size_t(k));
    EXPECT_EQ(st.Ready(relay.id), std::optional<bool>(false));
  }
  EXPECT_FALSE(st.RestartRequested());
  ASSERT_TRUE(cycles_.Next());
  EXPECT_EQ(Count(lines, failed), 4u);
  EXPECT_EQ(Count(lines, restart), 1u);
  EXPECT_TRUE(st.RestartRequested());
  EXPECT_EQ(st.Attempts(relay.id), 0);
  // The next fifth failure, with the flag still up, logs nothing.
  for (int k = 1; k <= 5; ++k) ASSERT_TRUE(cycles_.Next());
  EXPECT_EQ(Count(lines, failed), 8u);
  EXPECT_EQ(Count(lines, restart), 1u);
  // Taken back, five more failures raise it again.
  EXPECT_TRUE(plane.TakeRestartRequest());
  EXPECT_FALSE(plane.TakeRestartRequest());
  for (int k = 1; k <= 5; ++k) ASSERT_TRUE(cycles_.Next());
  EXPECT_EQ(Count(lines, restart), 2u);
  EXPECT_TRUE(plane.TakeRestartRequest());
  // The relay failed only once in the dial memory's view: one failure line.
  EXPECT_EQ(Count(lines, "DialPeer failed"), 1u);

  // Two failures, then the relay is found connected: the count starts again.
  for (int k = 1; k <= 2; ++k) ASSERT_TRUE(cycles_.Next());
  EXPECT_EQ(st.Attempts(relay.id), 2);
  ASSERT_TRUE(relay.Start());
  dynamic_cast<p2p::swarm::Swarm&>(*host.Network()).Backoff().Clear(relayID);
  ASSERT_TRUE(host.Connect(nullptr, p2p::peer::AddrInfoFromString(relay.addr).value()).ok());
  ASSERT_TRUE(cycles_.Next());
  EXPECT_EQ(st.Attempts(relay.id), 0);
  EXPECT_EQ(st.Ready(relay.id), std::optional<bool>(true));
  EXPECT_EQ(Count(lines, "DialPeer connected successfully"), 2u);

  cancel_();
  wg_.Wait();
  EXPECT_TRUE(lines.Find("Exiting connect to relay nodes"));
  EXPECT_EQ(st.Ready(relay.id), std::nullopt);  // emptied when the loop ended
}

TEST_F(RelayLoopTest, OfflineNeighboursAreDialledThroughEveryReadyRelay) {
  logger::LogLines lines;
  std::vector<std::unique_ptr<TestRelay>> relays;
  for (int i = 0; i < 3; ++i) {
    relays.push_back(std::make_unique<TestRelay>(ns_, root_.path(), "r" + std::to_string(i)));
    ASSERT_TRUE(relays.back()->Start());
  }
  TestRelay down(ns_, root_.path(), "down");  // listed, never running: never ready
  ASSERT_TRUE(down.Start());
  down.Stop();
  // A relayed dial that succeeds, and its limited connection: the namespace test.
  std::vector<model::dataplane::PeerCfg> neighbours;
  std::map<std::string, std::string> status;  // read by the loop; fixed before it starts
  auto add = [&](std::string id, std::optional<std::string> s) {
    model::dataplane::PeerCfg c;
    c.Id = id;
    neighbours.push_back(c);
    if (s) status[id] = *s;
  };
  add(NewID(), std::nullopt);  // no record: offline
  for (int i = 0; i < 9; ++i) add(NewID(), "offline");
  add(NewID(), "direct");  // never dialled
  add(NewID(), "relay");
  dp::RelayPlaneState plane;
  plane.SetNeighbours(neighbours);

  std::mutex mu;
  std::vector<std::pair<std::string, bool>> dials;
  auto& host = Node(dp::kDataPlane);
  Begin();
  wg_.Add(1);
  std::vector<std::string> own;
  for (auto& r : relays) own.push_back(r->addr);
  own.push_back(down.addr);
  (void)dp::ConnectToRelayNodes(
      ctx_, host, wg_, plane,
      [&status](const std::string& id) -> std::optional<std::string> {
        auto it = status.find(id);
        if (it == status.end()) return std::nullopt;
        return it->second;
      },
      own,
      {&timers_, cycles_.Hook(), [&](const std::string& c, bool ok) {
         std::lock_guard lk(mu);
         dials.emplace_back(c, ok);
       }});
  EndFirst endFirst{this};
  auto taken = [&] {
    std::lock_guard lk(mu);
    return std::exchange(dials, {});
  };

  ASSERT_TRUE(cycles_.WaitFor(1));
  auto first = taken();
  ASSERT_EQ(first.size(), 30u);
  std::set<std::string> expected;
  for (const auto& n : neighbours) {
    if (status.count(n.Id) && status[n.Id] != "offline") continue;
    for (auto& r : relays) expected.insert(r->addr + "/p2p-circuit/p2p/" + n.Id);
  }
  std::set<std::string> got;
  for (auto& [c, ok] : first) {
    got.insert(c);
    EXPECT_FALSE(ok) << c;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Count(lines, "DialPeer connected successfully"), 3u);  // the three relays
  EXPECT_EQ(Count(lines, "DialPeer failed"), 30u + 1u);            // the circuits, the down relay
  EXPECT_EQ(Count(lines, "relay_addr=" + relays[1]->addr + "/p2p-circuit/p2p/" + neighbours[0].Id), 1u);

  // The same again: dialled, but nothing logged twice.
  ASSERT_TRUE(cycles_.Next());
  EXPECT_EQ(taken().size(), 30u);
  EXPECT_EQ(Count(lines, "DialPeer failed"), 31u);
  EXPECT_EQ(Count(lines, "DialPeer connected successfully"), 3u);

  // Relay transport switched off: no relayed dials from the next cycle, the relays stay.
  model::dataplane::SecureOption off;
  off.DisableRelayTransport = true;
  plane.SetSecureOption(off);
  ASSERT_TRUE(cycles_.Next());
  EXPECT_TRUE(taken().empty());
  for (auto& r : relays) EXPECT_EQ(plane.loop().Ready(r->id), std::optional<bool>(true));
  EXPECT_EQ(Count(lines, "Current connection status to relay peer " + util::ShortString(relays[0]->id) +
                             ": Connected"),
            2u);
}

TEST_F(RelayLoopTest, EmptyOwnListUsesTheSettingAndAnUnparsableOneStillTicks) {
  logger::LogLines lines;
  TestRelay relay(ns_, root_.path(), "set");
  ASSERT_TRUE(relay.Start());
  auto cfg = config::VANTLEAGENTCFG();
  const auto saved = cfg;
  cfg.Overlay.RelayAddrs = {relay.addr};
  config::UpdateVantleAgentCfg(cfg);
  auto& host = Node(dp::kDataPlane);
  dp::RelayPlaneState plane;
  Begin();
  wg_.Add(1);
  (void)dp::ConnectToRelayNodes(ctx_, host, wg_, plane, nullptr, {}, {&timers_, cycles_.Hook(), nullptr});
  ASSERT_TRUE(cycles_.WaitFor(1));
  EXPECT_EQ(plane.loop().Ready(relay.id), std::optional<bool>(true));
  EXPECT_TRUE(lines.Find("Using default relay addresses: [\"" + relay.addr + "\"]")) << lines.Text();
  cancel_();
  wg_.Wait();

  cfg.Overlay.RelayAddrs = {"not an address", "/ip4/127.0.0.1/udp/1/quic-v1"};
  config::UpdateVantleAgentCfg(cfg);
  Begin();
  Cycles more(clock_);
  EndFirst endFirst{this};
  wg_.Add(1);
  (void)dp::ConnectToRelayNodes(ctx_, host, wg_, plane, nullptr, {}, {&timers_, more.Hook(), nullptr});
  ASSERT_TRUE(more.WaitFor(1));
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(more.Next());
  EXPECT_EQ(Count(lines, "Current connection status to relay peer"), 1u);  // the first loop's cycle only
  config::UpdateVantleAgentCfg(saved);
}

TEST(RelayPeerIDs, ForAddrs) {
  const std::string a = NewID(), b = NewID();
  struct Case {
    std::vector<std::string> list;
    std::set<std::string> ids;
  };
  const Case cases[] = {
      {{}, {}},
      {{"/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + a, "/ip4/1.2.3.4/tcp/1/p2p/" + a}, {a}},
      {{"/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + a, "/dns4/r.example/udp/4004/quic-v1/p2p/" + b}, {a, b}},
      {{"/p2p/" + b}, {b}},
      {{"/ip4/1.2.3.4/udp/1/quic-v1", "garbage", "/p2p/notanid", "/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + a}, {a}},
  };
  for (const auto& c : cases) {
    std::set<std::string> got;
    for (const auto& id : RelayPeerIDsForAddrs(c.list)) got.insert(id.String());
    EXPECT_EQ(got, c.ids) << c.list.size();
  }
  EXPECT_EQ(ConnectednessName(0), "NotConnected");
  EXPECT_EQ(ConnectednessName(4), "Limited");
  EXPECT_EQ(ConnectednessName(5), "(unrecognized)");
  EXPECT_EQ(ConnectednessName(-1), "(unrecognized)");
}

TEST_F(RelayLoopTest, ControlPlaneListStartsWithTheOnPremisesEntries) {
  if (!ptest::Dnsmasq::Available()) GTEST_SKIP() << "dnsmasq is not installed";
  // The name server runs in the namespace, and each look-up is made from there: pool
  // threads may have been started in either namespace.
  auto dnsp = ns_.Run([] {
    return std::make_unique<ptest::Dnsmasq>(ptest::DnsmasqRecords{.hosts = {{"controller.test", "127.0.0.1"}}, .txt = {}});
  });
  auto& dns = *dnsp;
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  logger::LogLines lines;
  TestRelay relay(ns_, root_.path(), "cpr");
  ASSERT_TRUE(relay.Start());
  // The controller holds a reservation on the relay; nothing listens on its own port.
  ptest::NsChild ctl(ns_, {P2P_TESTNODE, "listen", "/ip4/127.0.0.1/udp/0/quic-v1", "--reserve", relay.addr});
  const std::string line = ctl.WaitFor("/ip4/127.0.0.1/udp/");
  ASSERT_FALSE(ctl.WaitFor(relay.id + " expiration", 30s).empty()) << ctl.Output();
  const std::string ctlID = line.substr(line.rfind('/') + 1);

  auto cfg = config::VANTLEAGENTCFG();
  const auto saved = cfg;
  cfg.Overlay.RelayAddrs = {relay.addr};
  cfg.Overlay.OnpremControllerHost = "controller.test";
  cfg.Overlay.OnpremControllerPeerID = ctlID;
  config::UpdateVantleAgentCfg(cfg);
  cp::RelayPlaneState plane;
  platform::DNSQueryOptions o;
  o.servers = {dns.server()};
  plane.SetResolver([this, o](const std::string& name) {
    return ns_.Run([&] { return dataplane::address::ResolveDomainToIP(name, o); });
  });
  const std::vector<std::string> want = {"/ip4/127.0.0.1/udp/4002/quic-v1/p2p/" + ctlID,
                                         "/ip4/127.0.0.1/tcp/4002/p2p/" + ctlID, relay.addr};

  std::atomic<int> reached{0};
  EndFirst endFirst{this};
  auto& host = Node(cp::kControlPlane);
  Begin();
  wg_.Add(1);
  (void)cp::RelayKeepAlive(
      ctx_, host, nullptr, ctlID, [&] { reached.fetch_add(1); }, wg_, plane, {},
      {&timers_, cycles_.Hook(), nullptr});
  ASSERT_TRUE(cycles_.WaitFor(1));
  EXPECT_EQ(plane.DefaultRelayAddrs(), want);
  EXPECT_EQ(plane.RelayPeers().size(), 2u);
  // Two texts of the controller: two tasks, one count.
  EXPECT_EQ(plane.loop().Attempts(ctlID), 2);
  EXPECT_EQ(reached.load(), 1);
  ASSERT_TRUE(cycles_.Next());
  EXPECT_EQ(plane.DefaultRelayAddrs(), want);
  EXPECT_FALSE(lines.Find("Using self provided relay addresses"));
  EXPECT_FALSE(lines.Find("Current connection status"));
  config::UpdateVantleAgentCfg(saved);
}

}  // namespace
}  // namespace vantle::overlay

namespace vantle::overlay {
namespace {

// A and B, each running the loop, in namespaces with no route between them; the relay
// is in a third one, reachable from both.
TEST_F(RelayLoopTest, NeighboursWithoutARouteReachEachOtherThroughTheRelay) {
  ptest::NetNamespace a("orA"), b("orB");
  ASSERT_TRUE(a.ok() && b.ok());
  auto link = [](const ptest::NetNamespace& x, const ptest::NetNamespace& mid, const std::string& net) {
    const std::string v = ptest::UniqueName("orv");
    return x.Ip({"link", "add", v, "type", "veth", "peer", "name", v + "p", "netns", mid.name()}).ok() &&
           x.Ip({"addr", "add", net + ".2/24", "dev", v}).ok() && x.Ip({"link", "set", v, "up"}).ok() &&
           mid.Ip({"addr", "add", net + ".1/24", "dev", v + "p"}).ok() && mid.Ip({"link", "set", v + "p", "up"}).ok();
  };
  ASSERT_TRUE(link(a, ns_, "10.62.1"));
  ASSERT_TRUE(link(b, ns_, "10.62.2"));
  const int port = FreePort(ns_);
  const std::string rkey = root_.path() + "/mid.key";
  auto p = [&](const std::string& ip) { return "/ip4/" + ip + "/udp/" + std::to_string(port) + "/quic-v1"; };
  // With the usual circuit limit (2 min, 128 KiB), its circuits are limited connections.
  ptest::NsChild relay(ns_, {P2P_TESTNODE, "relay", p("10.62.1.1"), p("10.62.2.1"), "--key", rkey, "--limit", "120",
                             "131072"});
  const std::string rid = relay.WaitFor("peer ").substr(5);
  ASSERT_FALSE(rid.empty()) << relay.Output();
  auto id = [&](const ptest::NetNamespace& ns, const std::string& file) {
    auto out = ns.Exec({P2P_TESTNODE, "overlay", "--plane", "dp", "--key", file, "--print-id"});
    return out.ok() && out->starts_with("peer ") ? out->substr(5, out->find('\n') - 5) : std::string();
  };
  const std::string ka = root_.path() + "/a.key", kb = root_.path() + "/b.key";
  const std::string aid = id(a, ka), bid = id(b, kb);
  ASSERT_FALSE(aid.empty() || bid.empty());
  const std::string ra = p("10.62.1.1") + "/p2p/" + rid, rb = p("10.62.2.1") + "/p2p/" + rid;
  ptest::NsChild nb(b, {P2P_TESTNODE, "overlay", "--plane", "dp", "--key", kb, "--port", std::to_string(FreePort(b)),
                        "--relay", rb, "--relay-loop", "--neighbor", aid});
  ASSERT_FALSE(relay.WaitFor("reservation granted " + bid, 60s).empty()) << relay.Output() << nb.Output();
  ptest::NsChild na(a, {P2P_TESTNODE, "overlay", "--plane", "dp", "--key", ka, "--port", std::to_string(FreePort(a)),
                        "--relay", ra, "--relay-loop", "--neighbor", bid});
  EXPECT_EQ(na.WaitFor("link " + bid + " relay", 60s), "link " + bid + " relay limited") << na.Output();
  auto ping = a.Exec({P2P_TESTNODE, "ping", ra + "/p2p-circuit/p2p/" + bid, "-c", "2"});
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  EXPECT_NE(ping->find(" ms"), std::string::npos) << *ping;  // a round trip per line
}

}  // namespace
}  // namespace vantle::overlay

namespace vantle::overlay {
namespace {

// The loop's reservation is renewed by its holder while the connection stays up.
TEST_F(RelayLoopTest, ShortReservationsAreRenewedAndNeverLapse) {
  // Short enough that two renewals take half a minute, long enough that a renewal
  // never races the reservation's end on a busy machine.
  TestRelay relay(ns_, root_.path(), "ttl", "20s");
  ASSERT_TRUE(relay.Start());
  const std::string key = root_.path() + "/n.key";
  ptest::NsChild node(ns_, {P2P_TESTNODE, "overlay", "--plane", "dp", "--key", key, "--port",
                            std::to_string(FreePort(ns_)), "--relay", relay.addr, "--relay-loop"});
  const std::string id = node.WaitFor("peer ").substr(5);
  ASSERT_FALSE(relay.child->WaitFor("reservation granted " + id, 60s).empty()) << relay.child->Output();
  // Three quarters of 20 s later, and again after that.
  ASSERT_FALSE(relay.child->WaitFor("reservation renewed " + id, 90s).empty()) << relay.child->Output();
  ASSERT_FALSE(relay.child->WaitFor("reservation renewed " + id, 90s).empty()) << relay.child->Output();
  EXPECT_FALSE(relay.child->Saw("lapsed")) << relay.child->Output();
}

}  // namespace
}  // namespace vantle::overlay
